// The test host: a program that links the library and the toolkit the way our users'
// programs do, runs the scenario named on its command line and writes what it saw
// into the folder named after it:
//   events.txt  one line per notification, e.g. "exception|EAccessViolation|<message>|main"
//   trace.txt   what the program itself did ("toolkit|<message>", "started", ...)
// The log file of the reports goes to the same folder. Usage:
//   corvane_host_<options>.exe SCENARIO FOLDER
// This file is the program: its notification handlers, the window, the call-stack
// scenarios and main, which finds the scenario in the areas' tables (host.h).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "runtime/Thread.h"
#include "tests/handling/host/host.h"

namespace host {

std::string g_folder;
std::string g_scenario;

namespace {

void Append(const char* file, const std::string& line) {
  if (FILE* f = std::fopen((g_folder + "\\" + file).c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

void Event(const std::string& line) { Append("events.txt", line); }
void Trace(const std::string& line) { Append("trace.txt", line); }

std::atomic<bool> g_frozenReported{false};  // set by the report of a freeze
HANDLE g_frozenReportedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // the same, to wait on

// Through a volatile pointer variable, so the compiler cannot see the address.
volatile int* volatile g_address16 = reinterpret_cast<int*>(0x10);

__attribute__((noinline)) void WriteToAddress16() { *g_address16 = 1; }

// Runs `clicks` clicks of the button, then closes the form; each click runs `onClick`.
int RunWindow(THostApplication& app, int clicks, std::function<void()> onClick) {
  THostForm form;
  form.Crash.OnClick = [onClick](Control*) { onClick(); };
  form.Show();
  PostMessageA(form.Handle(), kClickMessage, static_cast<WPARAM>(clicks), 0);
  app.Run(form);
  Trace("paints|" + std::to_string(form.Paints.load()));
  return 0;
}

}  // namespace host

using namespace host;

namespace {

// An object of the program whose constructor throws before main when the test asks
// for it: the library is up by then and reports it.
struct TThrowsBeforeMain {
  TThrowsBeforeMain() {
    if (GetEnvironmentVariableA("CV_HOST_THROW_BEFORE_MAIN", nullptr, 0) != 0)
      throw EBase("thrown by a static object before main");
  }
} g_throwsBeforeMain;

std::string ThreadName(std::uint32_t id) { return id == cv::MainThreadId() ? "main" : "other"; }

// ---- the notification handlers

std::atomic<int> g_handlerCalls{0};

void OnException(cv::TCorvaneExceptionRecord& record, bool& handle) {
  ++g_handlerCalls;
  const cv::TCurrentException& e = *record.ExceptionObject;
  std::string line = "exception|" + e.Description.ClassName + "|" + e.Description.Message + "|" +
                     ThreadName(record.ExceptionThreadId) + "|" + std::to_string(GetCurrentThreadId() == cv::MainThreadId());
  if (e.HasRegisters) line += "|esp=" + std::to_string(e.Registers.Esp) + "|eip=" + std::to_string(e.Registers.Eip);
  Event(line);
  Trace("exception_thread|" + std::to_string(record.ExceptionThreadId));
  if (e.Description.ClassName == "EFrozenApplication") {
    g_frozenReported = true;
    SetEvent(g_frozenReportedEvent);
  }
  if (g_scenario == "deliver") Trace("exception_tick|" + std::to_string(GetTickCount64()));
  if (g_scenario == "suspend") ReportProgressWhileHandling();
  if (g_scenario == "handle_false") handle = false;
  if (g_scenario == "handler_throws") throw std::runtime_error("the handler fails");
  if (g_scenario == "handler_faults") WriteToAddress16();
}

void OnHandledException(cv::TCorvaneExceptionRecord& record, bool&) {
  Event("handled|" + record.ExceptionObject->Description.ClassName + "|" + record.ExceptionObject->Description.Message +
        "|" + ThreadName(record.ExceptionThreadId));
}

void OnAction(cv::TCorvaneExceptionRecord&, std::uint8_t action, bool& execute) {
  Event("action|" + std::to_string(action));
  if (g_scenario == "deliver") Trace("action|" + std::to_string(action) + "|" + std::to_string(GetTickCount64()));
  if (g_scenario == "execute_false" && action == cv::ExceptionAction::ShowDialogBefore) execute = false;
}

// ---- call stacks

// A chain of three calls that ends in a fault; the lines of the calls and of the
// fault are written out so the test can find them in the report's call stack.
volatile int g_lineToLevel2 = 0, g_lineToLevel3 = 0, g_lineOfFault = 0;
bool g_faultOnOtherLine = false;

class TDeepChain {
 public:
  __attribute__((noinline)) static void Level1() {
    g_lineToLevel2 = __LINE__ + 1;
    Level2();
    g_sideEffect = g_sideEffect + 1;  // keeps the call from becoming a jump
  }
  __attribute__((noinline)) static void Level2() {
    g_lineToLevel3 = __LINE__ + 1;
    Level3();
    g_sideEffect = g_sideEffect + 1;
  }
  __attribute__((noinline)) static void Level3() {
    if (g_faultOnOtherLine) {
      g_lineOfFault = __LINE__ + 1;
      *g_address16 = 2;
    } else {
      g_lineOfFault = __LINE__ + 1;
      *g_address16 = 1;
    }
  }
  static volatile int g_sideEffect;
};
volatile int TDeepChain::g_sideEffect = 0;

// Runs while the fault is reported, so the report has a running thread to show.
class TWaitingThread : public Thread {
 public:
  TWaitingThread() : Thread(true) {}

 protected:
  void Execute() override {
    while (!Terminated()) Sleep(20);
  }
};

int DeepFaultScenario(THostApplication& app) {
  TWaitingThread waiting;
  waiting.Start();
  Trace("threads|" + std::to_string(GetCurrentThreadId()) + "|" + std::to_string(waiting.ThreadId()));
  const int result = RunWindow(app, 1, [] { TDeepChain::Level1(); });
  Trace("lines|" + std::to_string(g_lineToLevel2) + "|" + std::to_string(g_lineToLevel3) + "|" +
        std::to_string(g_lineOfFault));
  waiting.Terminate();
  waiting.WaitFor();
  return result;
}

// The DLL without data: a fault in its export, and what the resolver says of an
// address in the export and of one in code no export covers (its entry point).
int ExportFaultScenario(THostApplication& app) {
  HMODULE dll = LoadLibraryA("corvane_fixture_exports.dll");
  const auto fault = reinterpret_cast<int (*)(int)>(reinterpret_cast<void*>(GetProcAddress(dll, "CorvaneFixtureFault")));
  if (dll == nullptr || fault == nullptr) {
    Trace("no_fixture|" + std::to_string(GetLastError()));
    return 1;
  }
  const auto base = reinterpret_cast<const std::uint8_t*>(dll);
  std::uint32_t ntOffset = 0, entry = 0;
  std::memcpy(&ntOffset, base + 0x3C, 4);
  std::memcpy(&entry, base + ntOffset + 0x28, 4);
  const auto detail = [](const void* at) {
    return std::to_string(cv::GetLocationInfo(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at)),
                                              GetCurrentThreadId(), 1, 0)
                              .Detail);
  };
  Trace("details|" + detail(reinterpret_cast<const void*>(fault)) + "|" + detail(base + entry) + "|" +
        detail(reinterpret_cast<const void*>(&ExportFaultScenario)));
  return RunWindow(app, 1, [fault] { fault(5); });
}

// The areas' scenarios, looked up by name once the application object exists.
int RunDialog(THostApplication&) { return RunDialogScenario(g_scenario, g_folder); }
int RunDump(THostApplication&) { return DumpScenario(g_scenario, g_folder); }
int DeepFault(THostApplication& app) { return DeepFaultScenario(app); }
int DeepFaultOtherLine(THostApplication& app) {
  g_faultOnOtherLine = true;
  return DeepFaultScenario(app);
}
int ExportFault(THostApplication& app) { return ExportFaultScenario(app); }

THostScenarioTable ProgramScenarios() {
  static constexpr THostScenario kScenarios[] = {
      {"dialog_fault", RunDialog},
      {"dialog_two_faults", RunDialog},
      {"dump*", RunDump},
      {"deep_fault", DeepFault},
      {"deep_fault_other_line", DeepFaultOtherLine},
      {"export_fault", ExportFault},
  };
  return Table(kScenarios);
}

// The entry of the tables whose name is the scenario's, or null.
const THostScenario* FindScenario(const std::string& scenario) {
  for (THostScenarioTable (*area)() :
       {&ProgramScenarios, &HandlingScenarios, &DeliveryScenarios, &ThreadScenarios, &ModuleScenarios}) {
    const THostScenarioTable table = area();
    for (std::size_t i = 0; i < table.Count; ++i) {
      const std::string name = table.First[i].Name;
      if (name == scenario) return &table.First[i];
      if (!name.empty() && name.back() == '*' && scenario.rfind(name.substr(0, name.size() - 1), 0) == 0)
        return &table.First[i];
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: host SCENARIO FOLDER\n");
    return 2;
  }
  g_scenario = argv[1];
  g_folder = argv[2];
  char temp[MAX_PATH] = {};
  if (GetEnvironmentVariableA("CV_HOST_TEMP", temp, MAX_PATH) != 0) {
    CreateDirectoryA(temp, nullptr);
    SetEnvironmentVariableA("TMP", temp);
    SetEnvironmentVariableA("TEMP", temp);
  }
  if (g_scenario == "child_wait") return ChildWaitScenario();
  Trace("started|" + g_scenario);

  if (g_scenario == "restart") {
    // The restarted instance notes that it started and ends at once.
    if (GetEnvironmentVariableA("CV_HOST_RESTARTED", nullptr, 0) != 0) {
      Trace("restarted");
      return 0;
    }
    SetEnvironmentVariableA("CV_HOST_RESTARTED", "1");
  }

  cv::TGlobalHandlers& handlers = cv::GlobalHandlers();
  handlers.ExceptionNotify = &OnException;
  handlers.HandledExceptionNotify = &OnHandledException;
  handlers.ExceptionActionNotify = &OnAction;
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) {
    options->SetLogFolder(g_folder);
    if (g_scenario == "inactive") options->SetActivate(false);
  }
  Trace(std::string("library|") + (cv::LibraryState() == cv::TLibraryState::Active ? "active" : "inactive"));

  // The leak scenarios run without the application object.
  if (g_scenario.rfind("leak_", 0) == 0) return LeakScenario(g_scenario, g_folder);
  THostApplication app;
  if (const THostScenario* scenario = FindScenario(g_scenario)) return scenario->Run(app);
  std::fprintf(stderr, "unknown scenario %s\n", g_scenario.c_str());
  return 2;
}
