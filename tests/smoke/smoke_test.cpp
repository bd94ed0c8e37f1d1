// Proves the ground the target tests stand on: the cross compiler's exceptions, real
// CPU faults with the right codes under the emulator (the fault-code shim at work),
// a real window on the X display, thread suspension and contexts, a CUPS printer seen
// through the spooler, and an unhandled fault that ends its process instead of hanging.
#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------------ faults

struct FaultSeen {
  // Filled by RecordFault: the exception code, its parameter count, up to two of its parameters
  // and the faulting instruction's address.
  DWORD code = 0;
  ULONG_PTR info[2] = {0, 0};
  DWORD params = 0;
  void* address = nullptr;
};

// Shared between RecordFault, which writes it from inside the fault, and CatchFault, which clears
// it before each run and returns a copy afterwards.
FaultSeen g_fault;
// __builtin_setjmp takes a buffer of five pointer-sized words; CatchFault fills it and
// ResumeAfterFault jumps back through it.
void* g_resume[5];  // __builtin_setjmp buffer

// Never returns to the code that faulted: it unwinds straight to the __builtin_setjmp in
// CatchFault, which then returns 1.
[[noreturn]] void ResumeAfterFault() { __builtin_longjmp(g_resume, 1); }

LONG CALLBACK RecordFault(EXCEPTION_POINTERS* ep) {
  const EXCEPTION_RECORD* r = ep->ExceptionRecord;
  g_fault.code = r->ExceptionCode;
  g_fault.params = r->NumberParameters;
  g_fault.address = r->ExceptionAddress;
  // An access violation carries two parameters, the read or write flag and the address; other
  // codes may carry fewer, so the copy stops at NumberParameters.
  for (DWORD i = 0; i < 2 && i < r->NumberParameters; ++i) g_fault.info[i] = r->ExceptionInformation[i];
  // Continuing at the same Eip would retry the faulting instruction forever, so the thread
  // continues in ResumeAfterFault instead.
  ep->ContextRecord->Eip = reinterpret_cast<DWORD>(&ResumeAfterFault);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Runs fn with a vectored handler that records the fault and resumes here.
template <typename Fn>
FaultSeen CatchFault(Fn fn) {
  g_fault = FaultSeen{};
  // First argument 1 puts this handler at the head of the list, so it sees the fault before any
  // other vectored handler.
  PVOID h = AddVectoredExceptionHandler(1, RecordFault);
  // Returns 0 on the way in, so fn runs once; after a fault the longjmp makes it return 1, and fn
  // is not called again.
  if (__builtin_setjmp(g_resume) == 0) fn();
  RemoveVectoredExceptionHandler(h);
  return g_fault;
}

// Volatile so the compiler cannot fold 10 / 0 at compile time; the division has to happen at run
// time.
volatile int g_zero = 0;
volatile int g_sink = 0;
// Through a volatile pointer so the compiler cannot see the constant address.
volatile int* volatile g_low = reinterpret_cast<int*>(0x10);
volatile int* volatile g_unmapped = reinterpret_cast<int*>(0x12345678);

// noinline keeps each fault inside a real call, so the faulting instruction belongs to that
// function and not to the test body.
__attribute__((noinline)) void WriteTo0x10() { *g_low = 1; }
__attribute__((noinline)) int ReadFrom12345678() { return *g_unmapped; }
__attribute__((noinline)) void DivideByZero() { g_sink = 10 / g_zero; }

TEST(Smoke, CxxThrowIsCaught) {
  std::string what;
  try {
    throw std::runtime_error("thrown");
  } catch (const std::exception& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "thrown");
}

// Without the shim, QEMU's missing trap number makes Wine report 0xC000001D here.
TEST(Smoke, AccessViolationCarriesWriteFlagAndAddress) {
  FaultSeen f = CatchFault([] { WriteTo0x10(); });
  EXPECT_EQ(f.code, 0xC0000005u);
  ASSERT_EQ(f.params, 2u);
  // ExceptionInformation[0] is 1 for a write and 0 for a read; [1] is the address that was
  // touched.
  EXPECT_EQ(f.info[0], 1u) << "write flag";
  EXPECT_EQ(f.info[1], 0x10u);
}

TEST(Smoke, AccessViolationCarriesReadFlagAndAddress) {
  FaultSeen f = CatchFault([] { (void)ReadFrom12345678(); });
  EXPECT_EQ(f.code, 0xC0000005u);
  ASSERT_EQ(f.params, 2u);
  EXPECT_EQ(f.info[0], 0u) << "read flag";
  EXPECT_EQ(f.info[1], 0x12345678u);
}

TEST(Smoke, IntegerDivisionByZero) {
  FaultSeen f = CatchFault([] { DivideByZero(); });
  EXPECT_EQ(f.code, 0xC0000094u);
}

// ------------------------------------------------------------------ window

const COLORREF kPaint = RGB(200, 30, 40);

LRESULT CALLBACK PaintProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HBRUSH b = CreateSolidBrush(kPaint);
    RECT rc;
    GetClientRect(h, &rc);
    FillRect(dc, &rc, b);
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProcA(h, msg, w, l);
}

// Dispatches every queued message and sleeps 10 ms between passes until ms have gone by, so
// WM_PAINT reaches PaintProc.
void Pump(DWORD ms) {
  DWORD end = GetTickCount() + ms;
  MSG m;
  while (GetTickCount() < end) {
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    Sleep(10);
  }
}

TEST(Smoke, WindowIsPaintedOnTheDisplay) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = PaintProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "CvSmokePaint";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND h = CreateWindowExA(WS_EX_TOPMOST, "CvSmokePaint", "smoke", WS_POPUP | WS_VISIBLE, 50, 60, 120, 80,
                           nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(h, nullptr);
  UpdateWindow(h);
  COLORREF seen = CLR_INVALID;
  // Up to 50 passes of 50 ms, about 2.5 s, stopping as soon as the pixel shows the paint colour.
  for (int i = 0; i < 50 && seen != kPaint; ++i) {
    Pump(50);
    HDC screen = GetDC(nullptr);
    // The window sits at (50, 60) and measures 120 by 80, so (110, 100) on the screen is its
    // centre.
    seen = GetPixel(screen, 50 + 60, 60 + 40);
    ReleaseDC(nullptr, screen);
  }
  EXPECT_EQ(seen, kPaint);
  DestroyWindow(h);
  UnregisterClassA("CvSmokePaint", wc.hInstance);
}

// ------------------------------------------------------------------ threads

std::atomic<bool> g_stop{false};
volatile unsigned g_spins = 0;

DWORD WINAPI Spin(LPVOID) {
  while (!g_stop.load(std::memory_order_relaxed)) g_spins = g_spins + 1;
  return 0;
}

TEST(Smoke, WorkerThreadSuspendedContextReadAndResumed) {
  HANDLE t = CreateThread(nullptr, 0, Spin, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  while (g_spins < 1000) Sleep(1);
  ASSERT_NE(SuspendThread(t), static_cast<DWORD>(-1));
  CONTEXT ctx{};
  ctx.ContextFlags = CONTEXT_FULL;
  ASSERT_TRUE(GetThreadContext(t, &ctx));
  EXPECT_NE(ctx.Eip, 0u);
  EXPECT_NE(ctx.Esp, 0u);
  unsigned before = g_spins;
  Sleep(100);
  // If the counter moved during these 100 ms, the suspension did not hold.
  EXPECT_EQ(g_spins, before) << "the thread ran while suspended";
  ASSERT_NE(ResumeThread(t), static_cast<DWORD>(-1));
  // Gives the resumed thread up to 100 × 10 ms, about one second, to move the counter again.
  for (int i = 0; i < 100 && g_spins == before; ++i) Sleep(10);
  EXPECT_NE(g_spins, before) << "the thread did not resume";
  g_stop = true;
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
}

// ------------------------------------------------------------------ printers

std::vector<std::string> LocalPrinters() {
  DWORD needed = 0, count = 0;
  // This first call, with no buffer, only reports the size needed; the buffer gets at least one
  // byte so that data() is never null.
  EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<BYTE> buf(needed ? needed : 1);
  std::vector<std::string> names;
  // If listing fails, the list comes back empty and the test then reports zero printers.
  if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, buf.data(), needed, &needed, &count)) return names;
  auto* info = reinterpret_cast<PRINTER_INFO_2A*>(buf.data());
  for (DWORD i = 0; i < count; ++i) names.emplace_back(info[i].pPrinterName ? info[i].pPrinterName : "");
  return names;
}

// The test command makes the CUPS queue CVTestLaser (tests/printers.sh).
TEST(Smoke, CupsTestPrinterIsListed) {
  std::vector<std::string> names = LocalPrinters();
  bool found = false;
  for (const auto& n : names) found = found || n.find("CVTestLaser") != std::string::npos;
  EXPECT_TRUE(found) << "printers seen: " << names.size();
}

// ------------------------------------------------------------------ child process

// An unhandled fault must end the child with its code, not start a debugger and hang.
TEST(Smoke, UnhandledFaultEndsChildProcess) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  // Runs this same executable again; main sees --crash-child and faults instead of running the
  // tests.
  std::string cmd = std::string("\"") + self + "\" --crash-child";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // Waits at most 60 s; a child still running after that is terminated, so no hung process is left
  // behind.
  DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the crashing child hung";
  // The child's exit code is the code of the fault that ended it.
  EXPECT_EQ(code, 0xC0000005u);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before InitGoogleTest, so the child runs no tests at all.
  if (argc > 1 && std::string(argv[1]) == "--crash-child") {
    // Turns off the fault dialog, so the unhandled fault ends the process instead of waiting for
    // someone to answer.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    WriteTo0x10();
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
