// Running the test host (host/host_win32.cpp) on one scenario as a child process and
// reading what it left in its run folder: its notifications (events.txt), its own
// trace (trace.txt) and the log file of its reports.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace host_run {

inline std::string ReadText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

inline std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

struct TRun {
  DWORD ExitCode = 0;
  std::string Folder;
  std::vector<std::string> Events, Trace;
  std::string Log;  // the log file's text, empty when there is none
  bool LogExists = false;
};

inline std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

inline std::string RunFolder(const std::string& options, const std::string& scenario) {
  return WindowsPath(std::string(CV_HOST_DIR) + "/runs/" + options + "_" + scenario);
}

// Runs the program exe (a host, or a copy of one) on `scenario` with folder as its run
// folder and collects what it left; its log is the exe's name with ".cvf" there.
inline TRun RunProgram(const std::string& exe, const std::string& scenario, const std::string& folder) {
  TRun run;
  run.Folder = folder;
  std::string commandLine = "\"" + exe + "\" " + scenario + " \"" + run.Folder + "\"";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
    return run;
  }
  if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    ADD_FAILURE() << scenario << ": the host did not end";
  }
  GetExitCodeProcess(pi.hProcess, &run.ExitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.Events = ReadLines(run.Folder + "\\events.txt");
  run.Trace = ReadLines(run.Folder + "\\trace.txt");
  const std::string name = exe.substr(exe.find_last_of("\\/") + 1);
  const std::string log = run.Folder + "\\" + name.substr(0, name.rfind('.')) + ".cvf";
  std::error_code ec;
  run.LogExists = std::filesystem::exists(log, ec);
  run.Log = ReadText(log);
  return run;
}

// Runs the host built with `options` on `scenario` and collects what it left. With
// keepFolder the run's folder is not emptied first (the test put something there).
inline TRun RunHost(const std::string& options, const std::string& scenario, bool keepFolder = false) {
  const std::string folder = RunFolder(options, scenario);
  std::error_code ec;
  if (!keepFolder) std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  return RunProgram(WindowsPath(std::string(CV_HOST_DIR) + "/corvane_host_" + options + ".exe"), scenario, folder);
}

inline std::string Hex8(unsigned long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lX", v);
  return buf;
}

}  // namespace host_run
