// The runtime's conversion of system exceptions into C++ exceptions, with real
// faults of this process under Wine: each arrives as its runtime class at the
// nearest catch, the frames in between are cleaned up, the program goes on, a stack
// overflow is reported again and again, the converter can be replaced, and a click
// handler's access violation reaches the application. Scenarios that must end their
// process run as child processes of this program (main below).
#include "runtime/Application.h"
#include "runtime/Controls.h"
#include "runtime/Exception.h"
#include "runtime/ExceptionConversion.h"
#include "tests/support/Overflow.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// ------------------------------------------------------------------ faulting code
//
// Each fault is made through volatile data so that the compiler cannot see it
// coming, in a function of its own so that the fault address can be checked.

volatile int g_zero = 0;
volatile int g_sink = 0;
volatile int* volatile g_low = reinterpret_cast<int*>(0x10);
volatile int* volatile g_unmapped = reinterpret_cast<int*>(0x12345678);

__attribute__((noinline)) void WriteTo0x10() { *g_low = 1; }
__attribute__((noinline)) void ReadFrom12345678() { g_sink = *g_unmapped; }
__attribute__((noinline)) void DivideByZero() { g_sink = 10 / g_zero; }
__attribute__((noinline)) void IllegalInstruction() { asm volatile("ud2"); }

std::string Hex8(std::uintptr_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%08X", static_cast<unsigned>(v));
  return t;
}

std::string ClassName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return result;
}

std::string ExeName() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string name = path;
  return name.substr(name.find_last_of("\\/") + 1);
}

// ------------------------------------------------------------------ a fault before main
//
// A static object of the program: its constructor runs before main, after the
// runtime's conversion is installed.
struct FaultBeforeMain {
  std::string seen = "nothing caught";
  std::uintptr_t address = 0;
  FaultBeforeMain() {
    try {
      WriteTo0x10();
    } catch (const EAccessViolation& e) {
      seen = ClassName(typeid(e)) + ": " + e.Message();
      address = e.Address();
    }
  }
} g_fault_before_main;

TEST(Conversion, AFaultInAStaticConstructorBeforeMainIsConverted) {
  EXPECT_EQ(g_fault_before_main.seen, "EAccessViolation: Access violation at address " +
                                          Hex8(g_fault_before_main.address) + " in module '" + ExeName() +
                                          "'. Write of address 00000010");
  const auto start = reinterpret_cast<std::uintptr_t>(&WriteTo0x10);
  EXPECT_TRUE(g_fault_before_main.address >= start && g_fault_before_main.address < start + 32);
}

// ------------------------------------------------------------------ real faults

TEST(Conversion, RealFaultsArriveAsTheirRuntimeClassWithTheirMessage) {
  const std::string module = " in module '" + ExeName() + "'. ";
  struct Case {
    const char* what;
    void (*fault)();
    std::uint32_t code;
    const char* cls;
    std::string message_tail;  // after "...at address XXXXXXXX" for access violations, else all of it
  };
  const Case cases[] = {
      {"write to 0x10", WriteTo0x10, 0xC0000005, "EAccessViolation", module + "Write of address 00000010"},
      {"read of 0x12345678", ReadFrom12345678, 0xC0000005, "EAccessViolation", module + "Read of address 12345678"},
      {"integer division by zero", DivideByZero, 0xC0000094, "EIntDivByZero", "Division by zero"},
      {"ud2", IllegalInstruction, 0xC000001D, "EIllegalInstruction", "Illegal instruction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cls = "nothing caught";
    try {
      c.fault();
    } catch (const ESystemFault& e) {
      cls = ClassName(typeid(e));
      EXPECT_EQ(e.Code(), c.code);
      // The address is the faulting instruction, inside the faulting function.
      const auto start = reinterpret_cast<std::uintptr_t>(c.fault);
      EXPECT_GE(e.Address(), start);
      EXPECT_LT(e.Address(), start + 32);
      if (c.code == 0xC0000005) {
        EXPECT_EQ(e.Message(), "Access violation at address " + Hex8(e.Address()) + c.message_tail);
      } else {
        EXPECT_EQ(e.Message(), c.message_tail);
      }
      EXPECT_STREQ(e.what(), e.Message().c_str());
      // The thread's saved fault is this one, with the registers at the fault.
      const OSFaultInfo* saved = LastConvertedOSFault();
      ASSERT_NE(saved, nullptr);
      EXPECT_EQ(saved->Record.ExceptionCode, c.code);
      EXPECT_EQ(saved->Context.Eip, e.Address());
    }
    EXPECT_EQ(cls, c.cls);
  }
}

TEST(Conversion, AnAccessViolationTellsTheAccessAndTheTarget) {
  struct Case {
    void (*fault)();
    EAccessViolation::Access kind;
    std::uintptr_t target;
  };
  const Case cases[] = {{WriteTo0x10, EAccessViolation::Access::Write, 0x10},
                        {ReadFrom12345678, EAccessViolation::Access::Read, 0x12345678}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    bool caught = false;
    try {
      c.fault();
    } catch (const EAccessViolation& e) {
      caught = true;
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_EQ(e.TargetAddress(), c.target);
      ASSERT_EQ(e.Record().NumberParameters, 2u);
      EXPECT_EQ(e.Record().ExceptionRecord, nullptr);
    }
    EXPECT_TRUE(caught);
  }
}

// ------------------------------------------------------------------ unwinding

int g_destroyed = 0;
struct Counted {
  ~Counted() { ++g_destroyed; }
};
volatile Counted* volatile g_escape;

// The fault is an instruction of a frame with a live object, not a call.
__attribute__((noinline)) void FaultWithALiveObject() {
  Counted c;
  g_escape = &c;
  *g_low = 1;
  g_escape = nullptr;
}

__attribute__((noinline)) void CallWithALiveObject() {
  Counted c;
  g_escape = &c;
  FaultWithALiveObject();
  g_escape = nullptr;
}

TEST(Conversion, DestructorsOfTheFramesBetweenTheFaultAndTheCatchRun) {
  g_destroyed = 0;
  int destroyed_at_catch = -1;
  try {
    CallWithALiveObject();
  } catch (const EAccessViolation&) {
    destroyed_at_catch = g_destroyed;
  }
  EXPECT_EQ(destroyed_at_catch, 2) << "both frames' objects are gone when the catch runs";
}

// A catch in the faulting frame itself, and catches that do not match on the way.
__attribute__((noinline)) std::string CatchInTheFaultingFrame() {
  try {
    *g_low = 1;
  } catch (const EIntDivByZero&) {
    return "wrong class";
  } catch (const Exception& e) {
    return ClassName(typeid(e));
  }
  return "nothing caught";
}

TEST(Conversion, TheNearestMatchingCatchTakesIt) {
  EXPECT_EQ(CatchInTheFaultingFrame(), "EAccessViolation");
  std::string seen;
  try {
    try {
      DivideByZero();
    } catch (const EAccessViolation&) {
      seen = "wrong class";
    }
  } catch (const std::exception& e) {
    seen = e.what();
  }
  EXPECT_EQ(seen, "Division by zero");
}

TEST(Conversion, TheProgramGoesOnAndTheNextFaultIsConvertedToo) {
  std::vector<std::string> seen;
  for (void (*fault)() : {WriteTo0x10, DivideByZero, WriteTo0x10, IllegalInstruction}) {
    try {
      fault();
      seen.push_back("nothing caught");
    } catch (const ESystemFault& e) {
      seen.push_back(ClassName(typeid(e)));
      EXPECT_EQ(LastConvertedOSFault()->Record.ExceptionCode, e.Code()) << "the thread's saved fault is the latest";
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"EAccessViolation", "EIntDivByZero", "EAccessViolation",
                                            "EIllegalInstruction"}));
}

// ------------------------------------------------------------------ what is left alone

LONG g_passed_on = 0;

// Installed after the runtime's handler, so it sees what that one passed on.
LONG CALLBACK SeePassedOn(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == 0x80000003) {
    ++g_passed_on;
    // Wine reports the breakpoint at the int3 itself; go on after it.
    if (*reinterpret_cast<unsigned char*>(info->ContextRecord->Eip) == 0xCC) ++info->ContextRecord->Eip;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(Conversion, ABreakpointInCodeWithUnwindTablesIsPassedOn) {
  PVOID h = AddVectoredExceptionHandler(0, SeePassedOn);
  ASSERT_NE(h, nullptr);
  g_passed_on = 0;
  bool thrown = false;
  try {
    asm volatile("int3");
  } catch (...) {
    thrown = true;
  }
  RemoveVectoredExceptionHandler(h);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(g_passed_on, 1);
}

TEST(Conversion, OnlyErrorCodesWithoutTheCustomerBitAreConverted) {
  struct Case {
    std::uint32_t code;
    bool converted;
  };
  const Case cases[] = {
      {0xC0000005, true},  {0xC00000FD, true},  {0xC0000139, true},  {0xC0000094, true},
      {0x80000003, false},  // breakpoint
      {0x80000004, false},  // single step
      {0x80000001, false},  // guard page
      {0x40010006, false},  // debug output
      {0x4001000A, false},  // debug output, wide
      {0x406D1388, false},  // thread naming
      {0xE06D7363, false},  // another compiler's C++ exception
      {0xE0000001, false},  // any customer code
      {0x00000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex8(c.code));
    EXPECT_EQ(IsConvertibleOSExceptionCode(c.code), c.converted);
  }
}

// ------------------------------------------------------------------ the runtime's converter

// Codes this bed cannot raise as real faults (the emulator reports every
// protection fault as a page fault, raises no floating point exceptions and
// reports the quotient overflow of idiv as a division by zero): the converter
// itself, on records as the system makes them.
TEST(Conversion, TheRuntimeConverterMapsEveryCodeToItsClassAndMessage) {
  struct Case {
    std::uint32_t code;
    const char* cls;
    const char* message;
  };
  const Case cases[] = {
      {0xC0000094, "EIntDivByZero", "Division by zero"},
      {0xC0000095, "EIntOverflow", "Integer overflow"},
      {0xC0000096, "EPrivilege", "Privileged instruction"},
      {0xC000001D, "EIllegalInstruction", "Illegal instruction"},
      {0xC00000FD, "EStackOverflow", "Stack overflow"},
      {0xC000008E, "EZeroDivide", "Floating point division by zero"},
      {0xC0000091, "EOverflow", "Floating point overflow"},
      {0xC0000093, "EUnderflow", "Floating point underflow"},
      {0xC000008F, "EInvalidOp", "Invalid floating point operation"},
      {0xC0000090, "EInvalidOp", "Invalid floating point operation"},
      {0xC0000092, "EInvalidOp", "Invalid floating point operation"},
      {0xC0000139, "EExternalException", "External exception C0000139"},
      {0xC000013A, "EExternalException", "External exception C000013A"},
      {0xCDEF0123, "EExternalException", "External exception CDEF0123"},
  };
  CONTEXT context{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = c.code;
    record.ExceptionAddress = reinterpret_cast<void*>(&WriteTo0x10);
    std::exception_ptr made = ConvertOSException(record, context);
    ASSERT_TRUE(made);
    try {
      std::rethrow_exception(made);
    } catch (const ESystemFault& e) {
      EXPECT_EQ(ClassName(typeid(e)), c.cls);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_EQ(e.Address(), reinterpret_cast<std::uintptr_t>(&WriteTo0x10));
    }
  }
}

TEST(Conversion, AnAccessViolationMessageNamesTheModuleWhenThereIsOne) {
  const std::uintptr_t in_exe = reinterpret_cast<std::uintptr_t>(&WriteTo0x10);
  const std::uintptr_t in_kernel32 = reinterpret_cast<std::uintptr_t>(&GetTickCount);
  void* buffer = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  ASSERT_NE(buffer, nullptr);
  const std::uintptr_t made = reinterpret_cast<std::uintptr_t>(buffer) + 0x23A;
  struct Case {
    std::uintptr_t address;
    ULONG_PTR access;
    ULONG_PTR target;
    std::string message;
  };
  const Case cases[] = {
      {in_exe, 1, 0x10,
       "Access violation at address " + Hex8(in_exe) + " in module '" + ExeName() + "'. Write of address 00000010"},
      {in_exe, 0, 0xFFFFFFFC,
       "Access violation at address " + Hex8(in_exe) + " in module '" + ExeName() + "'. Read of address FFFFFFFC"},
      {in_kernel32, 8, in_kernel32,
       "Access violation at address " + Hex8(in_kernel32) + " in module 'kernel32.dll'. Execute of address " +
           Hex8(in_kernel32)},
      // No module: code made at run time, a call through a null pointer.
      {made, 1, 0x10, "Access violation at address " + Hex8(made) + ". Write of address 00000010"},
      {0x00000000, 8, 0x00000000, "Access violation at address 00000000. Execute of address 00000000"},
  };
  CONTEXT context{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(c.address);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = c.access;
    record.ExceptionInformation[1] = c.target;
    try {
      std::rethrow_exception(ConvertOSException(record, context));
    } catch (const EAccessViolation& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.TargetAddress(), c.target);
    }
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
}

// ------------------------------------------------------------------ a replaced converter

int g_replacement_calls = 0;
std::uint32_t g_replacement_code = 0;
DWORD g_replacement_eip = 0;
TOSExceptionConverter g_previous = nullptr;

std::exception_ptr ThrowOwnObject(const EXCEPTION_RECORD& Record, const CONTEXT& Context) {
  ++g_replacement_calls;
  g_replacement_code = Record.ExceptionCode;
  g_replacement_eip = Context.Eip;
  return std::make_exception_ptr(std::runtime_error("replaced"));
}

// What the reporting library does: note the fault, then let the previous converter
// make the object.
std::exception_ptr NoteAndChain(const EXCEPTION_RECORD& Record, const CONTEXT& Context) {
  ++g_replacement_calls;
  g_replacement_code = Record.ExceptionCode;
  g_replacement_eip = Context.Eip;
  return g_previous(Record, Context);
}

std::exception_ptr NoteAndDecline(const EXCEPTION_RECORD& Record, const CONTEXT& Context) {
  ++g_replacement_calls;
  g_replacement_code = Record.ExceptionCode;
  g_replacement_eip = Context.Eip;
  return nullptr;
}

TEST(Conversion, AReplacedConverterIsCalledAndWhatItReturnsIsThrown) {
  struct Case {
    TOSExceptionConverter converter;
    const char* thrown;  // class and message of what arrives
  };
  const Case cases[] = {
      {ThrowOwnObject, "std::runtime_error: replaced"},
      {NoteAndChain, "EIntDivByZero: Division by zero"},
      {NoteAndDecline, "EIntDivByZero: Division by zero"},  // an empty answer leaves it to the runtime
  };
  const TOSExceptionConverter original = OSExceptionConverter();
  EXPECT_EQ(original, &ConvertOSException);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thrown);
    g_previous = SetOSExceptionConverter(c.converter);
    EXPECT_EQ(g_previous, original);
    EXPECT_EQ(OSExceptionConverter(), c.converter);
    g_replacement_calls = 0;
    std::string thrown = "nothing caught";
    try {
      DivideByZero();
    } catch (const std::exception& e) {
      thrown = ClassName(typeid(e)) + ": " + e.what();
    }
    EXPECT_EQ(SetOSExceptionConverter(g_previous), c.converter) << "restoring answers the replacement";
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_EQ(g_replacement_calls, 1);
    EXPECT_EQ(g_replacement_code, 0xC0000094u);
    const auto start = reinterpret_cast<DWORD>(&DivideByZero);
    EXPECT_TRUE(g_replacement_eip >= start && g_replacement_eip < start + 32) << "the context is the fault's";
  }
  EXPECT_EQ(OSExceptionConverter(), original);
  // Restored: the runtime's classes again, and the replacement is not called.
  g_replacement_calls = 0;
  EXPECT_THROW(DivideByZero(), EIntDivByZero);
  EXPECT_EQ(g_replacement_calls, 0);
  // Setting null puts the runtime's own converter back.
  SetOSExceptionConverter(ThrowOwnObject);
  EXPECT_EQ(SetOSExceptionConverter(nullptr), &ThrowOwnObject);
  EXPECT_EQ(OSExceptionConverter(), &ConvertOSException);
  EXPECT_THROW(WriteTo0x10(), EAccessViolation);
}

// ------------------------------------------------------------------ stack overflow

using cvtest::Recurse;

struct OverflowRound {
  std::string caught;
  bool guard_back = false;
  // Bytes of stack that the exception's dispatch, the conversion and the throw
  // used below the faulting stack pointer (the first round on a fresh stack, whose
  // untouched memory is zero), and what was there to use.
  long used = -1;
  long available = -1;
};

// Lowest address written to on the stack above Bottom (fresh stack memory is zero).
std::uintptr_t LowestTouched(std::uintptr_t bottom, std::uintptr_t top) {
  for (auto p = bottom; p < top; p += 4)
    if (*reinterpret_cast<volatile std::uint32_t*>(p) != 0) return p;
  return top;
}

OverflowRound OverflowOnce() {
  OverflowRound r;
  try {
    Recurse(0);
    r.caught = "nothing caught";
  } catch (const EStackOverflow& e) {
    r.caught = ClassName(typeid(e)) + ": " + e.Message();
    const OSFaultInfo* f = LastConvertedOSFault();
    std::uintptr_t limit;
    asm volatile("movl %%fs:8, %0" : "=r"(limit));
    if (f != nullptr && f->Context.Esp > limit) {
      r.available = static_cast<long>(f->Context.Esp - limit);
      r.used = static_cast<long>(f->Context.Esp - LowestTouched(limit, f->Context.Esp));
    }
  }
  // The caught object is gone now; the guard page is back under the stack.
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(&r, &info, sizeof info);
  for (auto* p = static_cast<char*>(info.AllocationBase); p < reinterpret_cast<char*>(&r);) {
    if (VirtualQuery(p, &info, sizeof info) == 0) break;
    if (info.State == MEM_COMMIT && (info.Protect & PAGE_GUARD) != 0) r.guard_back = true;
    p = static_cast<char*>(info.BaseAddress) + info.RegionSize;
  }
  return r;
}

std::vector<OverflowRound> g_rounds;

DWORD WINAPI OverflowTwice(LPVOID) {
  g_rounds.push_back(OverflowOnce());
  g_rounds.push_back(OverflowOnce());
  return 0;
}

TEST(Conversion, AStackOverflowIsCaughtAndTheNextOneToo) {
  // On the main thread, then on a thread of its own with a small fresh stack.
  for (int i = 0; i < 2; ++i) g_rounds.push_back(OverflowOnce());
  HANDLE t = CreateThread(nullptr, 256 * 1024, OverflowTwice, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 120000), WAIT_OBJECT_0);
  CloseHandle(t);
  ASSERT_EQ(g_rounds.size(), 4u);
  for (const OverflowRound& r : g_rounds) {
    EXPECT_EQ(r.caught, "EStackOverflow: Stack overflow");
    EXPECT_TRUE(r.guard_back);
  }
  const OverflowRound& fresh = g_rounds[2];
  std::printf("stack below the faulting stack pointer: %ld bytes there, %ld used to convert and throw\n",
              fresh.available, fresh.used);
  EXPECT_GT(fresh.used, 0);
  EXPECT_LT(fresh.used, fresh.available);
}

// ------------------------------------------------------------------ the toolkit

class RecordingApplication : public Application {
 public:
  std::vector<std::string> handled;  // class: message of the current exception
  std::vector<Control*> senders;
  void HandleException(Control* Sender) override {
    try {
      throw;
    } catch (const std::exception& e) {
      handled.push_back(ClassName(typeid(e)) + ": " + e.what());
    } catch (...) {
      handled.push_back("other");
    }
    senders.push_back(Sender);
  }
};

class ClickForm : public Form {
 public:
  ClickForm()
      : Form("TConversionTestForm", "Conversion test", 10, 10, 300, 200),
        Button1(*this, 101, 10, 10, 100, 25, "Press") {}
  Button Button1;
};

TEST(Conversion, AnAccessViolationInAClickHandlerReachesTheApplicationAndTheLoopGoesOn) {
  RecordingApplication app;
  ClickForm form;
  form.Show();
  int clicks = 0;
  form.Button1.OnClick = [&](Control*) {
    ++clicks;
    if (clicks <= 2) WriteTo0x10();
  };
  // Twice through the message loop, then a third click that does its work.
  for (int i = 0; i < 3; ++i) {
    PostMessageA(form.Button1.Handle(), BM_CLICK, 0, 0);
    app.ProcessMessages();
  }
  EXPECT_EQ(clicks, 3);
  const std::string expected = "EAccessViolation: Access violation at address " +
                               Hex8(LastConvertedOSFault()->Context.Eip) + " in module '" + ExeName() +
                               "'. Write of address 00000010";
  EXPECT_EQ(app.handled, (std::vector<std::string>{expected, expected}));
  EXPECT_EQ(app.senders, (std::vector<Control*>{&form.Button1, &form.Button1}));
  EXPECT_TRUE(IsWindow(form.Handle()));
}

// ------------------------------------------------------------------ child processes

DWORD RunChild(const char* scenario) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" --scenario=" + scenario;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
  DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    code = WAIT_TIMEOUT;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// mov dword ptr [0x10], 1; ret
const unsigned char kWriteTo0x10Code[] = {0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC3};

// A fault in machine code made at run time has no unwind information: it is left
// to the system, and with nothing else to handle it the process ends with its code,
// even around a catch that would take any converted fault.
int FaultWithoutUnwindInformation() {
  void* code = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (code == nullptr) return 2;
  std::memcpy(code, kWriteTo0x10Code, sizeof kWriteTo0x10Code);
  FlushInstructionCache(GetCurrentProcess(), code, sizeof kWriteTo0x10Code);
  try {
    reinterpret_cast<void (*)()>(code)();
  } catch (...) {
    return 3;
  }
  return 4;
}

// The same fault in compiled code, as the control: converted and caught.
int FaultWithUnwindInformation() {
  try {
    WriteTo0x10();
  } catch (const EAccessViolation&) {
    return 0;
  }
  return 4;
}

TEST(Conversion, AFaultInCodeWithoutUnwindInformationIsNotConverted) {
  EXPECT_EQ(RunChild("fault-with-unwind-information"), 0u);
  EXPECT_EQ(RunChild("fault-without-unwind-information"), 0xC0000005u);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--scenario=", 11) == 0) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const std::string scenario = argv[1] + 11;
    if (scenario == "fault-without-unwind-information") return FaultWithoutUnwindInformation();
    if (scenario == "fault-with-unwind-information") return FaultWithUnwindInformation();
    return 5;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
