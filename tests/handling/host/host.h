// What the pieces of the test host share (tests/handling/host): the run's folder and
// scenario, the trace and event files, the window with its crash button, the
// exceptions of the scenarios, and the table that maps a scenario's name to the
// function that runs it. main (host_win32.cpp) looks the name up in each area's table:
//   host_win32.cpp          the program itself, its notification handlers, call stacks
//   handling_scenarios.cpp  faults, filters, handlers, restart, painting, freezes
//   delivery_scenarios.cpp  sending: the message box, SMTP delivery
//   thread_scenarios.cpp    threads: escapes, the threads list, Execute, suspension
//   module_scenarios.cpp    modules and processes (and the children they start)
//   dialog_scenarios.cpp, leak_scenarios.cpp, dump_scenarios.cpp (their own entry points)
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "runtime/Application.h"
#include "runtime/Controls.h"
#include "runtime/Exception.h"

// The exceptions of the scenarios, at global scope like the runtime's: their class
// names read as the filters name them.

class EBase : public Exception {
 public:
  using Exception::Exception;
};
class EDerived : public EBase {
 public:
  using EBase::EBase;
};
class EPassedOn : public Exception {
 public:
  using Exception::Exception;
};
class EThreadFailure : public Exception {
 public:
  using Exception::Exception;
};
// The dialog scenarios (dialog_scenarios.cpp); -1 for any other scenario.
int RunDialogScenario(const std::string& scenario, const std::string& folder);
// The leak-tracking scenarios (leak_scenarios.cpp).
int LeakScenario(const std::string& scenario, const std::string& folder);
// The minidump scenarios (dump_scenarios.cpp).
int DumpScenario(const std::string& scenario, const std::string& folder);

namespace host {

extern std::string g_folder;
extern std::string g_scenario;

// A line appended to events.txt or trace.txt of the run's folder.
void Event(const std::string& line);
void Trace(const std::string& line);

// An access violation: a write to address 0x10.
void WriteToAddress16();

extern std::atomic<bool> g_frozenReported;  // set by the report of a freeze
extern HANDLE g_frozenReportedEvent;        // the same, to wait on

// Notes how far the suspend scenario's workers count while a report is made
// (thread_scenarios.cpp); the exception handler calls it.
void ReportProgressWhileHandling();

// ---- the window

// Asks the form to click its button this many times, one click after the other.
constexpr UINT kClickMessage = WM_APP + 1;
// Asks the form to close itself after this many milliseconds of ordinary work.
constexpr UINT kCloseLaterMessage = WM_APP + 2;

class THostForm : public Form {
 public:
  THostForm() : Form("THostForm", "Corvane test host", 50, 50, 320, 200), Crash(*this, 101, 10, 10, 120, 30, "Crash") {}

  Button Crash;
  std::atomic<int> Paints{0};

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override {
    if (Msg == WM_PAINT) ++Paints;
    if (Msg == kClickMessage) {
      // Each click's handling has ended when SendMessage returns: the next click is
      // a new exception, not one raised while the first is handled.
      for (WPARAM i = 0; i < WParam; ++i) {
        SendMessageA(Crash.Handle(), BM_CLICK, 0, 0);
        if (g_scenario == "deliver") Trace("click_returned|" + std::to_string(GetTickCount64()));
      }
      PostMessageA(Handle(), WM_CLOSE, 0, 0);
      return 0;
    }
    if (Msg == kCloseLaterMessage) {
      SetTimer(Handle(), 1, static_cast<UINT>(WParam), nullptr);
      return 0;
    }
    if (Msg == WM_TIMER) {
      KillTimer(Handle(), 1);
      PostMessageA(Handle(), WM_CLOSE, 0, 0);
      return 0;
    }
    return Form::WndProc(Msg, WParam, LParam);
  }
};

// The toolkit's own presentation, recorded instead of shown.
class THostApplication : public Application {
 public:
  void ShowException(const std::exception& E) override { Trace(std::string("toolkit|") + E.what()); }
};

// Runs `clicks` clicks of the button, then closes the form; each click runs `onClick`.
int RunWindow(THostApplication& app, int clicks, std::function<void()> onClick);

// One scenario: its name (a trailing '*' takes every name with that beginning) and
// the function that runs it once the application object exists.
struct THostScenario {
  const char* Name;
  int (*Run)(THostApplication& app);
};
struct THostScenarioTable {
  const THostScenario* First;
  std::size_t Count;
};
template <std::size_t N>
constexpr THostScenarioTable Table(const THostScenario (&entries)[N]) {
  return THostScenarioTable{entries, N};
}

THostScenarioTable HandlingScenarios();  // handling_scenarios.cpp
THostScenarioTable DeliveryScenarios();  // delivery_scenarios.cpp
THostScenarioTable ThreadScenarios();    // thread_scenarios.cpp
THostScenarioTable ModuleScenarios();    // module_scenarios.cpp

// The modules scenario's children run this instead of a scenario (module_scenarios.cpp).
int ChildWaitScenario();

}  // namespace host
