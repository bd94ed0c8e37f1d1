#include "runtime/ExceptionConversion.h"

#include "runtime/Exception.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

// libgcc's lookup of the unwind information (FDE) that covers a code address; the
// same one the unwinder uses, so "has an FDE" means "a C++ exception can unwind
// from here".
namespace {
struct UnwindBases {
  void* text;
  void* data;
  void* function;
};
}  // namespace
extern "C" const void* _Unwind_Find_FDE(void* Pc, UnwindBases* Bases);

namespace {

// ------------------------------------------------------------------ per-thread storage
//
// The vectored handler runs inside the fault: it may not allocate (the fault may have
// happened inside the heap) nor take a lock. So the record and the context go to a
// fixed table of slots, one per thread that has had a fault converted, claimed with
// a compare-and-swap of the thread id and given back when the thread ends (the TLS
// callback below). thread_local is no help: mingw's emulated TLS allocates a
// thread's block on its first access.

struct FaultSlot {
  std::atomic<DWORD> thread{0};
  OSFaultInfo fault;
};

constexpr int kSlots = 64;
FaultSlot g_slots[kSlots];

FaultSlot* FindSlot(DWORD thread) noexcept {
  for (FaultSlot& s : g_slots)
    if (s.thread.load(std::memory_order_acquire) == thread) return &s;
  return nullptr;
}

FaultSlot* ClaimSlot(DWORD thread) noexcept {
  if (FaultSlot* s = FindSlot(thread)) return s;
  for (FaultSlot& s : g_slots) {
    DWORD free = 0;
    if (s.thread.compare_exchange_strong(free, thread, std::memory_order_acq_rel)) return &s;
  }
  return nullptr;
}

// ------------------------------------------------------------------ stack overflow
//
// After a stack overflow the throwing routine, the converter and the unwinder run on
// what is left of the stack. Wine commits a thread's whole stack and keeps one guard
// page just above a no-access bottom page, so a plain overflow leaves one page, and
// the exception's dispatch and the throw need more (a second overflow there ends
// the process). So every thread asks for a stack guarantee (the system reports the
// overflow with that much stack left) and gets a guard page that far above the
// bottom; Wine moves a hit guard page down until it reaches the guaranteed area and
// then reports the overflow.

constexpr DWORD kPage = 4096;
constexpr ULONG kStackGuarantee = 16 * 1024;

// The stack pointer of the caller, near enough.
char* StackPointer() noexcept { return static_cast<char*>(__builtin_frame_address(0)); }

// The lowest page of the calling thread's stack that the thread may use (below it
// Windows keeps the reservation uncommitted and Wine one no-access page).
char* LowestUsableStackPage(char* Sp) noexcept {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(Sp, &info, sizeof info) == 0) return nullptr;
  char* p = static_cast<char*>(info.AllocationBase);
  while (p < Sp) {
    if (VirtualQuery(p, &info, sizeof info) == 0) return nullptr;
    if (info.State == MEM_COMMIT && (info.Protect & PAGE_NOACCESS) == 0) return p;
    p = static_cast<char*>(info.BaseAddress) + info.RegionSize;
  }
  return nullptr;
}

ULONG StackGuarantee() noexcept {
  ULONG size = 0;
  SetThreadStackGuarantee(&size);  // 0 changes nothing and answers the current size
  return size < kPage ? kPage : size;
}

void PrepareThreadStack() noexcept {
  ULONG size = kStackGuarantee;
  SetThreadStackGuarantee(&size);
  RestoreStackGuardPage();
}

void NTAPI FollowThreads(PVOID, DWORD Reason, PVOID) {
  if (Reason == DLL_THREAD_ATTACH) PrepareThreadStack();
  if (Reason == DLL_THREAD_DETACH) {
    if (FaultSlot* s = FindSlot(GetCurrentThreadId())) s->thread.store(0, std::memory_order_release);
  }
}

// ------------------------------------------------------------------ the converter

// Constant-initialised, so that it is in place before any static constructor runs.
std::atomic<TOSExceptionConverter> g_converter{&ConvertOSException};

// ------------------------------------------------------------------ the throwing routine

// The faulting thread resumes here, with the faulting address + 1 as its return
// address and the faulting frame's callee-saved registers untouched, so that the
// unwinder sees a call from the faulting instruction. After a stack overflow this
// runs on what is left of the stack (the thread's stack guarantee), so it keeps its
// own frame small: the record and context stay in the thread's slot.
[[noreturn]] __attribute__((noinline, force_align_arg_pointer)) void ThrowConvertedFault() {
  // A floating point fault leaves its exception flags set; cleared here, or the
  // next FPU instruction would fault again. The saved context keeps them.
  asm volatile("fnclex");
  const OSFaultInfo& fault = FindSlot(GetCurrentThreadId())->fault;
  std::exception_ptr error = g_converter.load(std::memory_order_acquire)(fault.Record, fault.Context);
  if (!error) error = ConvertOSException(fault.Record, fault.Context);
  std::rethrow_exception(error);
}

// Stack the throwing routine needs below the faulting stack pointer: the converter,
// the C++ runtime's allocation of the exception and the unwinder's two passes.
// The conversion tests measure the whole of it after a stack overflow, the
// exception's dispatch included: about 1.4 KB under Wine with the runtime's own
// converter. With less than this, the fault is left unconverted rather than risking
// a second overflow inside the throw, which would end the thread without a report.
constexpr DWORD kThrowStackNeeded = 4 * 1024;

bool EnoughStackToThrow(DWORD Esp) noexcept {
  // The thread's stack bounds from its thread block (FS:4 base, FS:8 limit, the
  // limit moved down by the system as the stack grows).
  DWORD base, limit;
  asm volatile("movl %%fs:4, %0" : "=r"(base));
  asm volatile("movl %%fs:8, %0" : "=r"(limit));
  if (Esp > limit && Esp <= base) return Esp - limit >= kThrowStackNeeded;
  return true;  // a stack the thread block does not describe (a fiber's): trusted
}

// Status word bits of pending floating point exceptions: the six flags, the error
// summary and busy bits.
constexpr WORD kFpuPendingBits = 0x80FF;

LONG CALLBACK ConvertFault(EXCEPTION_POINTERS* Info) {
  const EXCEPTION_RECORD* record = Info->ExceptionRecord;
  CONTEXT* context = Info->ContextRecord;
  if (!IsConvertibleOSExceptionCode(record->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  if ((record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) != 0) return EXCEPTION_CONTINUE_SEARCH;
  if ((context->ContextFlags & CONTEXT_CONTROL) != CONTEXT_CONTROL) return EXCEPTION_CONTINUE_SEARCH;
  UnwindBases bases;
  if (_Unwind_Find_FDE(reinterpret_cast<void*>(context->Eip), &bases) == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  if (!EnoughStackToThrow(context->Esp)) return EXCEPTION_CONTINUE_SEARCH;
  FaultSlot* slot = ClaimSlot(GetCurrentThreadId());
  if (slot == nullptr) return EXCEPTION_CONTINUE_SEARCH;  // more faulting threads than slots

  slot->fault.Record = *record;
  slot->fault.Record.ExceptionRecord = nullptr;
  if (slot->fault.Record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
    slot->fault.Record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
  slot->fault.Context = *context;

  context->Esp -= sizeof(DWORD);
  *reinterpret_cast<DWORD*>(context->Esp) = context->Eip + 1;
  context->Eip = reinterpret_cast<DWORD>(&ThrowConvertedFault);
  context->EFlags &= ~0x400u;  // the direction flag: compiled code expects it clear
  if ((context->ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT)
    context->FloatSave.StatusWord &= ~DWORD{kFpuPendingBits};
  if ((context->ContextFlags & CONTEXT_EXTENDED_REGISTERS) == CONTEXT_EXTENDED_REGISTERS) {
    // The FXSAVE image: status word at byte 2, MXCSR at byte 24.
    WORD status;
    std::memcpy(&status, context->ExtendedRegisters + 2, sizeof status);
    status &= ~kFpuPendingBits;
    std::memcpy(context->ExtendedRegisters + 2, &status, sizeof status);
    DWORD mxcsr;
    std::memcpy(&mxcsr, context->ExtendedRegisters + 24, sizeof mxcsr);
    mxcsr &= ~0x3Fu;
    std::memcpy(context->ExtendedRegisters + 24, &mxcsr, sizeof mxcsr);
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Installed before the program's own static objects are constructed, so that a
// fault in one of their constructors is converted too.
struct ConversionInstaller {
  ConversionInstaller() {
    // The first lookup sorts the program's unwind table (and allocates); done here
    // so that the handler's lookups never do it inside a fault.
    UnwindBases bases;
    _Unwind_Find_FDE(reinterpret_cast<void*>(&ConvertFault), &bases);
    PrepareThreadStack();  // later threads: FollowThreads
    AddVectoredExceptionHandler(1, ConvertFault);
  }
};
ConversionInstaller g_installer __attribute__((init_priority(101)));

// ------------------------------------------------------------------ messages

std::string Hex8(std::uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

// The file name of the module that holds Address, or empty.
std::string ModuleNameAt(std::uintptr_t Address) {
  // Nothing is ever mapped in the first 64 KB, and a null address would name the
  // program itself.
  if (Address < 0x10000) return {};
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(Address), &module))
    return {};
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  std::string name(path, n);
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::uintptr_t Parameter(const EXCEPTION_RECORD& Record, DWORD Index) {
  return Index < Record.NumberParameters ? Record.ExceptionInformation[Index] : 0;
}

EAccessViolation::Access AccessOf(const EXCEPTION_RECORD& Record) {
  switch (Parameter(Record, 0)) {
    case 1: return EAccessViolation::Access::Write;
    case 8: return EAccessViolation::Access::Execute;
    default: return EAccessViolation::Access::Read;
  }
}

std::string AccessViolationText(const EXCEPTION_RECORD& Record) {
  const auto address = reinterpret_cast<std::uintptr_t>(Record.ExceptionAddress);
  std::string text = "Access violation at address " + Hex8(address);
  const std::string module = ModuleNameAt(address);
  if (!module.empty()) text += " in module '" + module + "'";
  text += ".";
  if (Record.NumberParameters >= 2) {
    static const char* const kAccess[] = {"Read", "Write", "Execute"};
    text += std::string(" ") + kAccess[static_cast<int>(AccessOf(Record))] + " of address " +
            Hex8(Record.ExceptionInformation[1]);
  }
  return text;
}

}  // namespace

// Keeps this object in every program that links the runtime (runtime.cmake asks
// the linker for this symbol): the handler's installation lives here.
extern "C" const char kalo_runtime_os_exception_conversion = 1;

// Thread start and end notifications without DllMain: a TLS callback in the
// program's TLS directory (mingw's run-time collects the .CRT$XL? sections).
extern "C" __attribute__((section(".CRT$XLK"), used)) const PIMAGE_TLS_CALLBACK
    kalo_runtime_thread_callback = FollowThreads;

// ------------------------------------------------------------------ public functions

TOSExceptionConverter OSExceptionConverter() noexcept { return g_converter.load(std::memory_order_acquire); }

TOSExceptionConverter SetOSExceptionConverter(TOSExceptionConverter Converter) noexcept {
  return g_converter.exchange(Converter != nullptr ? Converter : &ConvertOSException, std::memory_order_acq_rel);
}

bool IsConvertibleOSExceptionCode(std::uint32_t Code) noexcept {
  return (Code & 0xC0000000u) == 0xC0000000u && (Code & 0x20000000u) == 0;
}

std::exception_ptr ConvertOSException(const EXCEPTION_RECORD& Record, const CONTEXT& Context) {
  (void)Context;
  switch (Record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: return std::make_exception_ptr(EAccessViolation(Record));
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return std::make_exception_ptr(EIntDivByZero(Record));
    case EXCEPTION_INT_OVERFLOW: return std::make_exception_ptr(EIntOverflow(Record));
    case EXCEPTION_PRIV_INSTRUCTION: return std::make_exception_ptr(EPrivilege(Record));
    case EXCEPTION_ILLEGAL_INSTRUCTION: return std::make_exception_ptr(EIllegalInstruction(Record));
    case EXCEPTION_STACK_OVERFLOW: return std::make_exception_ptr(EStackOverflow(Record));
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return std::make_exception_ptr(EZeroDivide(Record));
    case EXCEPTION_FLT_OVERFLOW: return std::make_exception_ptr(EOverflow(Record));
    case EXCEPTION_FLT_UNDERFLOW: return std::make_exception_ptr(EUnderflow(Record));
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_STACK_CHECK: return std::make_exception_ptr(EInvalidOp(Record));
    default: return std::make_exception_ptr(EExternalException(Record));
  }
}

const OSFaultInfo* LastConvertedOSFault() noexcept {
  FaultSlot* slot = FindSlot(GetCurrentThreadId());
  return slot != nullptr ? &slot->fault : nullptr;
}

bool RestoreStackGuardPage() noexcept {
  char* sp = StackPointer();
  const ULONG guarantee = StackGuarantee();
  // A quick refusal without system calls while the stack is still nearly used up
  // (the converter's own copy of EStackOverflow goes away there).
  char* limit;
  asm volatile("movl %%fs:8, %0" : "=r"(limit));
  if (sp > limit && static_cast<std::size_t>(sp - limit) < guarantee + 3 * kPage) return false;
  char* lowest = LowestUsableStackPage(sp);
  if (lowest == nullptr) return false;
  char* guard = lowest + ((guarantee + kPage - 1) & ~(kPage - 1));
  // One page for the guard, one more so that this call's callers are not inside it.
  if (guard + 2 * kPage > sp) return false;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(guard, &info, sizeof info) == 0 || info.State != MEM_COMMIT) return false;
  if ((info.Protect & PAGE_GUARD) != 0) return true;
  DWORD old = 0;
  return VirtualProtect(guard, kPage, PAGE_READWRITE | PAGE_GUARD, &old) != 0;
}

// ------------------------------------------------------------------ the classes

ESystemFault::ESystemFault(const EXCEPTION_RECORD& Record, std::string Message)
    : Exception(std::move(Message)), record_(Record) {
  record_.ExceptionRecord = nullptr;
  if (record_.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) record_.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
}

EAccessViolation::EAccessViolation(const EXCEPTION_RECORD& Record)
    : ESystemFault(Record, AccessViolationText(Record)) {}

EAccessViolation::Access EAccessViolation::Kind() const noexcept { return AccessOf(Record()); }

std::uintptr_t EAccessViolation::TargetAddress() const noexcept { return Parameter(Record(), 1); }

EIntDivByZero::EIntDivByZero(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Division by zero") {}
EIntOverflow::EIntOverflow(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Integer overflow") {}
EPrivilege::EPrivilege(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Privileged instruction") {}
EIllegalInstruction::EIllegalInstruction(const EXCEPTION_RECORD& Record)
    : ESystemFault(Record, "Illegal instruction") {}

EStackOverflow::EStackOverflow(const EXCEPTION_RECORD& Record)
    : ESystemFault(Record, "Stack overflow"), thread_id_(GetCurrentThreadId()) {}

EStackOverflow::~EStackOverflow() {
  // Copies made while the stack is still nearly exhausted (the one the converter
  // hands to the C++ runtime) find the stack pointer too close and leave the page
  // alone; the copy destroyed at the end of the catch puts it back.
  if (GetCurrentThreadId() == thread_id_) RestoreStackGuardPage();
}

EZeroDivide::EZeroDivide(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Floating point division by zero") {}
EOverflow::EOverflow(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Floating point overflow") {}
EUnderflow::EUnderflow(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Floating point underflow") {}
EInvalidOp::EInvalidOp(const EXCEPTION_RECORD& Record) : ESystemFault(Record, "Invalid floating point operation") {}

EExternalException::EExternalException(const EXCEPTION_RECORD& Record)
    : ESystemFault(Record, "External exception " + Hex8(Record.ExceptionCode)) {}
