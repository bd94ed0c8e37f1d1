// The test host: a program that links the library and the toolkit the way our users'
// programs do, runs the scenario named on its command line and writes what it saw
// into the folder named after it:
//   events.txt  one line per notification, e.g. "exception|EAccessViolation|<message>|main"
//   trace.txt   what the program itself did ("toolkit|<message>", "started", ...)
// The log file of the reports goes to the same folder. Usage:
//   corvane_host_<options>.exe SCENARIO FOLDER
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ExceptionLog/handling/ExceptionLog.h"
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

namespace {

// An object of the program whose constructor throws before main when the test asks
// for it: the library is up by then and reports it.
struct TThrowsBeforeMain {
  TThrowsBeforeMain() {
    if (GetEnvironmentVariableA("CV_HOST_THROW_BEFORE_MAIN", nullptr, 0) != 0)
      throw EBase("thrown by a static object before main");
  }
} g_throwsBeforeMain;

std::string g_folder;
std::string g_scenario;

void WriteToAddress16();

void Append(const char* file, const std::string& line) {
  if (FILE* f = std::fopen((g_folder + "\\" + file).c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
void Event(const std::string& line) { Append("events.txt", line); }
void Trace(const std::string& line) { Append("trace.txt", line); }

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
  if (g_scenario == "handle_false") handle = false;
  if (g_scenario == "handler_throws") throw std::runtime_error("the handler fails");
  if (g_scenario == "handler_faults") WriteToAddress16();
}

void OnHandledException(cv::TCorvaneExceptionRecord& record, bool&) {
  Event("handled|" + record.ExceptionObject->Description.ClassName + "|" + record.ExceptionObject->Description.Message);
}

void OnAction(cv::TCorvaneExceptionRecord&, std::uint8_t action, bool& execute) {
  Event("action|" + std::to_string(action));
  if (g_scenario == "execute_false" && action == cv::ExceptionAction::ShowDialogBefore) execute = false;
}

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
      for (WPARAM i = 0; i < WParam; ++i) SendMessageA(Crash.Handle(), BM_CLICK, 0, 0);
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

// Through a volatile pointer variable, so the compiler cannot see the address.
volatile int* volatile g_address16 = reinterpret_cast<int*>(0x10);

__attribute__((noinline)) void WriteToAddress16() { *g_address16 = 1; }

// Unbounded recursion through a volatile function pointer, so the compiler can
// neither see the recursion nor drop the frames.
void Recurse(int depth);
void (*volatile g_recurse)(int) = &Recurse;
void Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  g_recurse(depth + 1);
  frame[1] = frame[0];
}

// Blocks the message loop for five seconds without calling anything while it spins,
// so the frozen main thread's instruction pointer lies inside this function; a helper
// thread ends the spin.
std::atomic<bool> g_busyStop{false};
__attribute__((noinline)) void SpinForFiveSeconds() {
  std::thread stopper([] {
    Sleep(5000);
    g_busyStop = true;
  });
  volatile unsigned spins = 0;
  while (!g_busyStop.load(std::memory_order_relaxed)) spins = spins + 1;
  stopper.join();
}

// The throwing function of the thread scenario: its frame's bounds are written out,
// so the test can tell that the saved stack position lies inside it.
__attribute__((noinline)) void ThrowFromThread() {
  volatile char local[64] = {};
  Trace("throw_frame|" + std::to_string(reinterpret_cast<std::uintptr_t>(&local[0])) + "|" +
        std::to_string(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
  throw EThreadFailure("the worker thread failed");
}

DWORD WINAPI ThreadBody(void*) {
  ThrowFromThread();
  return 0;
}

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

int PaintScenario(THostApplication& app) {
  // The slow handler runs on the worker, so the main thread's wait loop keeps the
  // window painting; a helper thread asks for paints all the while.
  cv::TCorvaneEvents slow;
  slow.RunOnFaultingThread = false;
  std::atomic<int>* paints = nullptr;
  std::atomic<int> paintsBefore{0}, paintsAfter{0};
  slow.OnExceptionNotify = [&](cv::TCorvaneExceptionRecord&, bool&) {
    paintsBefore = paints->load();
    Sleep(1500);
    paintsAfter = paints->load();
  };
  THostForm form;
  paints = &form.Paints;
  form.Crash.OnClick = [](Control*) { WriteToAddress16(); };
  form.Show();
  std::atomic<bool> done{false};
  HWND wnd = form.Handle();
  std::thread painter([&] {
    while (!done) {
      InvalidateRect(wnd, nullptr, TRUE);
      Sleep(50);
    }
  });
  PostMessageA(form.Handle(), kClickMessage, 1, 0);
  app.Run(form);
  done = true;
  painter.join();
  Trace("paints_during|" + std::to_string(paintsAfter - paintsBefore));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: host SCENARIO FOLDER\n");
    return 2;
  }
  g_scenario = argv[1];
  g_folder = argv[2];
  Trace("started|" + g_scenario);

  if (g_scenario == "restart") {
    // The restarted instance notes that it started and ends at once.
    if (GetEnvironmentVariableA("CV_HOST_RESTARTED", nullptr, 0) != 0) {
      Trace("restarted");
      return 0;
    }
    SetEnvironmentVariableA("CV_HOST_RESTARTED", "1");
  }

  cv::TCorvaneGlobalHandlers& handlers = cv::GlobalHandlers();
  handlers.ExceptionNotify = &OnException;
  handlers.HandledExceptionNotify = &OnHandledException;
  handlers.ExceptionActionNotify = &OnAction;
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) {
    options->SetLogFolder(g_folder);
    if (g_scenario == "inactive") options->SetActivate(false);
  }
  Trace(std::string("library|") + (cv::LibraryState() == cv::TLibraryState::Active ? "active" : "inactive"));

  THostApplication app;
  const auto av = [] { WriteToAddress16(); };
  if (g_scenario == "click_av_damaged_log") g_scenario = "click_av";
  if (g_scenario == "click_av" || g_scenario == "inactive" || g_scenario == "handle_false" ||
      g_scenario == "execute_false" || g_scenario == "handler_throws" || g_scenario == "handler_faults")
    return RunWindow(app, g_scenario == "click_av" ? 2 : 1, av);
  if (g_scenario == "abort") return RunWindow(app, 1, [] { AbortSilently(); });
  if (g_scenario == "stack_overflow") return RunWindow(app, 2, [] { g_recurse(0); });
  if (g_scenario == "filter_swallow") return RunWindow(app, 1, [] { throw EDerived("swallowed by its base's filter"); });
  if (g_scenario == "filter_runtime") return RunWindow(app, 1, [] { throw EPassedOn("left to the toolkit"); });
  if (g_scenario == "non_class") return RunWindow(app, 1, [] { throw 42; });
  if (g_scenario == "restart") return RunWindow(app, 3, av);
  if (g_scenario == "paint") return PaintScenario(app);
  if (g_scenario == "freeze") {
    Trace("spin_function|" + std::to_string(reinterpret_cast<std::uintptr_t>(&SpinForFiveSeconds)));
    return RunWindow(app, 1, [] { SpinForFiveSeconds(); });
  }
  if (g_scenario == "answering") {
    THostForm form;
    form.Show();
    PostMessageA(form.Handle(), kCloseLaterMessage, 4500, 0);
    app.Run(form);
    Trace("closed");
    return 0;
  }
  if (g_scenario == "caught") {
    for (int i = 0; i < 2; ++i) {
      try {
        throw EBase("caught by the program");
      } catch (const EBase&) {
        Trace("caught");
      }
    }
    return 0;
  }
  if (g_scenario == "uncaught") {
    Trace("throwing");
    throw EBase("nothing catches this");
  }
  if (g_scenario == "thread_escape") {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ThreadBody, nullptr, 0, &id);
    WaitForSingleObject(thread, 60000);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    Trace("thread_exit|" + std::to_string(code));
    return 0;
  }
  std::fprintf(stderr, "unknown scenario %s\n", g_scenario.c_str());
  return 2;
}
