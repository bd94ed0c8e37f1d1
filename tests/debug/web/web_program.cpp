// A web program for the error-page tests, built twice: as a console program (CGI
// under lighttpd, or a console program outside a server) and as a windowed one
// (Win-CGI). The scenario comes from the query string ("s=...") or CV_WEB_SCENARIO;
// each run's log goes to CV_WEB_FOLDER\<the query's "id">.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ExceptionLog/handling/ExceptionLog.h"
#include "runtime/Exception.h"

namespace {

std::string Environment(const char* name) {
  char value[4096] = {};
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of key in a query string, percent-decoded.
std::string QueryValue(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) {
      std::string out;
      for (std::size_t i = key.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '+') {
          out += ' ';
        } else if (pair[i] == '%' && i + 2 < pair.size() && HexDigit(pair[i + 1]) >= 0 && HexDigit(pair[i + 2]) >= 0) {
          out += static_cast<char>(HexDigit(pair[i + 1]) * 16 + HexDigit(pair[i + 2]));
          i += 2;
        } else {
          out += pair[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return std::string();
}

void Trace(const std::string& line) {
  const std::string file = Environment("CV_WEB_TRACE");
  if (file.empty()) return;
  if (FILE* f = std::fopen(file.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

const char* KindName() {
  switch (cv::WebKind()) {
    case cv::TWebKind::Isapi: return "isapi";
    case cv::TWebKind::Cgi: return "cgi";
    case cv::TWebKind::WinCgi: return "wincgi";
    case cv::TWebKind::None: break;
  }
  return "none";
}

}  // namespace

int main() {
  const std::string query = Environment("QUERY_STRING");
  std::string scenario = QueryValue(query, "s");
  if (scenario.empty()) scenario = Environment("CV_WEB_SCENARIO");
  const std::string id = QueryValue(query, "id");
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) {
    std::string folder = Environment("CV_WEB_FOLDER");
    if (!id.empty()) folder += "\\" + id;
    CreateDirectoryA(folder.c_str(), nullptr);
    options->SetLogFolder(folder);
    // Outside a server a report's outcome box would wait for a click: no sending there.
    if (!cv::IsWebApplication()) options->SetEmailSendMode(0);
    const std::string dialog = Environment("CV_WEB_DIALOG");
    if (!dialog.empty()) options->SetDialogType(static_cast<std::uint8_t>(std::atoi(dialog.c_str())));
  }
  Trace("kind|" + std::string(KindName()) + "|" + cv::OutputFileName());

  if (scenario == "recognise") return 0;
  if (scenario == "ok") {
    // A request answered without a fault: the benchmark's baseline.
    std::printf("Content-Type: text/html\n\n<html><body><p>Record %s</p></body></html>", QueryValue(query, "m").c_str());
    return 0;
  }
  if (scenario == "full") cv::SetWebPageFullReport(true);
  if (scenario == "post") {
    // The program's own answer begins: its header and half a page, through the C++
    // streams (text mode: "\n" goes out as "\r\n").
    std::string body;
    const long length = std::atol(Environment("CONTENT_LENGTH").c_str());
    for (long i = 0; i < length; ++i) {
      const int c = std::cin.get();
      if (c == EOF) break;
      body += static_cast<char>(c);
    }
    std::cout << "Content-Type: text/html\n\n<html><body><p>Posted: " << body << "</p>" << std::flush;
  }
  if (scenario == "fault" || scenario == "full" || scenario == "post" || scenario.empty()) {
    // The visitor's text goes into the message, as it does in a real program's
    // "no such record" error.
    throw Exception("No record for " + QueryValue(query, "m"));
  }
  std::printf("Content-Type: text/plain\n\nunknown scenario %s\n", scenario.c_str());
  return 2;
}
