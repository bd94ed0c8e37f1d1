// The test host's handling scenarios: faults in a click handler and what the options,
// the filters and the notification handlers make of them, a restart, a window that
// keeps painting while a slow handler runs, a program that ends while a report is
// made, a frozen main thread, and exceptions caught and uncaught.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "tests/handling/host/host.h"

namespace host {
namespace {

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

// Blocks the message loop without calling anything while it spins, so the frozen main
// thread's instruction pointer lies inside this function; a helper thread ends the
// spin half a second after the freeze report (at the latest after 30 seconds: a
// loaded machine may take longer than the time-out to see the freeze).
std::atomic<bool> g_busyStop{false};
__attribute__((noinline)) void SpinUntilFreezeReported() {
  std::thread stopper([] {
    WaitForSingleObject(g_frozenReportedEvent, 30000);
    Sleep(500);
    g_busyStop = true;
  });
  volatile unsigned spins = 0;
  while (!g_busyStop.load(std::memory_order_relaxed)) spins = spins + 1;
  stopper.join();
}

// A report still being made when the program ends, and waiting for the runtime's
// exit lock (as a first use of a static object with a destructor does): the end
// waits a while for it and then goes on.
HANDLE g_exiting = nullptr;

DWORD WINAPI FaultingThreadBody(void*) {
  WriteToAddress16();
  return 0;
}

int ExitWhileHandlingScenario() {
  g_exiting = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  static HANDLE handling = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Registered after the library's own finalisation: runs before it.
  std::atexit([] { SetEvent(g_exiting); });
  auto* late = new cv::TEventsComponent();  // lives while the worker may use it
  late->RunOnFaultingThread = false;
  late->OnExceptionNotify = [](cv::TCorvaneExceptionRecord&, bool&) {
    Trace("handling");
    SetEvent(handling);
    WaitForSingleObject(g_exiting, 30000);
    std::atexit([] {});  // the exit lock, held by the ending program
    Trace("registered");
  };
  CloseHandle(CreateThread(nullptr, 0, FaultingThreadBody, nullptr, 0, nullptr));
  WaitForSingleObject(handling, 30000);
  Trace("returning");
  return 0;
}

int PaintScenario(THostApplication& app) {
  // The slow handler runs on the worker, so the main thread's wait loop keeps the
  // window painting; a helper thread asks for paints all the while.
  cv::TEventsComponent slow;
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

int ClickAv(THostApplication& app) { return RunWindow(app, 1, [] { WriteToAddress16(); }); }
int ClickAvTwice(THostApplication& app) { return RunWindow(app, 2, [] { WriteToAddress16(); }); }
int Abort(THostApplication& app) { return RunWindow(app, 1, [] { AbortSilently(); }); }
int StackOverflow(THostApplication& app) { return RunWindow(app, 2, [] { g_recurse(0); }); }
int FilterSwallow(THostApplication& app) {
  return RunWindow(app, 1, [] { throw EDerived("swallowed by its base's filter"); });
}
int FilterRuntime(THostApplication& app) { return RunWindow(app, 1, [] { throw EPassedOn("left to the toolkit"); }); }
int NonClass(THostApplication& app) { return RunWindow(app, 1, [] { throw 42; }); }
int Restart(THostApplication& app) { return RunWindow(app, 3, [] { WriteToAddress16(); }); }
int Paint(THostApplication& app) { return PaintScenario(app); }
int ExitWhileHandling(THostApplication&) { return ExitWhileHandlingScenario(); }

int Freeze(THostApplication& app) {
  Trace("spin_function|" + std::to_string(reinterpret_cast<std::uintptr_t>(&SpinUntilFreezeReported)));
  return RunWindow(app, 1, [] { SpinUntilFreezeReported(); });
}

int Answering(THostApplication& app) {
  THostForm form;
  form.Show();
  PostMessageA(form.Handle(), kCloseLaterMessage, 4500, 0);
  app.Run(form);
  Trace("closed");
  return 0;
}

int Caught(THostApplication&) {
  for (int i = 0; i < 2; ++i) {
    try {
      throw EBase("caught by the program");
    } catch (const EBase&) {
      Trace("caught");
    }
  }
  return 0;
}

int Uncaught(THostApplication&) {
  Trace("throwing");
  throw EBase("nothing catches this");
}

}  // namespace

THostScenarioTable HandlingScenarios() {
  static constexpr THostScenario kScenarios[] = {
      // Two clicks: the second fault is a new exception, reported again.
      {"click_av", ClickAvTwice},
      {"click_av_damaged_log", ClickAvTwice},
      {"inactive", ClickAv},
      {"handle_false", ClickAv},
      {"execute_false", ClickAv},
      {"handler_throws", ClickAv},
      {"handler_faults", ClickAv},
      {"abort", Abort},
      {"stack_overflow", StackOverflow},
      {"filter_swallow", FilterSwallow},
      {"filter_runtime", FilterRuntime},
      {"non_class", NonClass},
      {"restart", Restart},
      {"paint", Paint},
      {"exit_while_handling", ExitWhileHandling},
      {"freeze", Freeze},
      {"answering", Answering},
      {"caught", Caught},
      {"uncaught", Uncaught},
  };
  return Table(kScenarios);
}

}  // namespace host
