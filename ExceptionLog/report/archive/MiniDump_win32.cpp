// The report's minidump through the system's debug-help library.
#include "ExceptionLog/report/archive/MiniDump.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstring>

#include "ExceptionLog/base/FaultGuard.h"
#include "ExceptionLog/debug/symbols/DebugHelp.h"
#include "ExceptionLog/report/archive/MiniDumpCheck.h"

namespace cv {

namespace {

// Holds the secrets while the dump is written: their bytes go into a page of their
// own, which is made unreadable (a dump that takes the whole memory cannot read it),
// and the texts themselves are zeroed in place; everything is put back at the end.
class TSecretVault {
 public:
  // With nothing to hide, ok_ is true and no page is taken. When VirtualAlloc fails, ok_ stays
  // false before any text is touched, so the caller writes no dump.
  explicit TSecretVault(const std::vector<std::string*>& secrets) {
    std::size_t total = 0;
    for (std::string* s : secrets)
      if (s != nullptr && !s->empty()) total += s->size();
    if (total == 0) {
      ok_ = true;
      return;
    }
    size_ = total;
    // The region holds only the secrets, so making it unreadable affects nothing else in the
    // process.
    page_ = static_cast<char*>(VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (page_ == nullptr) return;
    std::size_t at = 0;
    for (std::string* s : secrets) {
      if (s == nullptr || s->empty()) continue;
      std::memcpy(page_ + at, s->data(), s->size());
      // The string's own buffer is wiped after its bytes are copied, so only the protected page
      // holds the secret while the dump reads memory.
      SecureZeroMemory(s->data(), s->size());
      // The offset lets the destructor put each text back into its own string. The strings must
      // keep their buffers and sizes until the vault ends.
      held_.push_back({s, at});
      at += s->size();
    }
    DWORD old = 0;
    // When the protection fails, ok_ is false, but the destructor still restores every text.
    ok_ = VirtualProtect(page_, size_, PAGE_NOACCESS, &old) != 0;
  }
  ~TSecretVault() {
    if (page_ == nullptr) return;
    DWORD old = 0;
    // The page must be made readable again before its bytes can be copied back.
    VirtualProtect(page_, size_, PAGE_READWRITE, &old);
    for (const auto& [s, at] : held_) std::memcpy(s->data(), page_ + at, s->size());
    SecureZeroMemory(page_, size_);
    VirtualFree(page_, 0, MEM_RELEASE);
  }
  TSecretVault(const TSecretVault&) = delete;
  TSecretVault& operator=(const TSecretVault&) = delete;
  bool Ok() const { return ok_; }

 private:
  char* page_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::pair<std::string*, std::size_t>> held_;
  bool ok_ = false;
};

// The segment registers are the same for every thread of the process.
void FillSegments(CONTEXT& c) {
  // The request's registers hold no segment values, so they are read from the calling thread with
  // GCC-style inline assembly.
  WORD cs, ss, ds, es, fs, gs;
  asm volatile("mov %%cs, %0\n\tmov %%ss, %1\n\tmov %%ds, %2\n\tmov %%es, %3\n\tmov %%fs, %4\n\tmov %%gs, %5"
               : "=r"(cs), "=r"(ss), "=r"(ds), "=r"(es), "=r"(fs), "=r"(gs));
  c.SegCs = cs;
  c.SegSs = ss;
  c.SegDs = ds;
  c.SegEs = es;
  c.SegFs = fs;
  c.SegGs = gs;
}

// Appends the numeric Win32 error code, as in "MiniDumpWriteDump failed (error n)".
std::string LastErrorText(const char* what) { return std::string(what) + " (error " + std::to_string(GetLastError()) + ")"; }

// Reads the written file's head and checks it against the file's size.
bool WrittenDumpIsWhole(HANDLE file, std::string& error) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    error = LastErrorText("the dump's size cannot be read");
    return false;
  }
  // The 32 header bytes are read first. The whole head is reread from offset 0 only when
  // MiniDumpHeadSize needs more and the file is that large.
  std::string head(32, '\0');
  DWORD got = 0;
  // Reading starts at offset 0, whatever position the writer left.
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  if (!ReadFile(file, head.data(), 32, &got, nullptr)) {
    error = LastErrorText("the dump cannot be read back");
    return false;
  }
  head.resize(got);
  const std::size_t need = MiniDumpHeadSize(head);
  if (need > head.size() && static_cast<std::uint64_t>(need) <= static_cast<std::uint64_t>(size.QuadPart)) {
    head.resize(need);
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    // A failed reread leaves an empty head, which the check then rejects as too short.
    if (!ReadFile(file, head.data(), static_cast<DWORD>(need), &got, nullptr)) got = 0;
    head.resize(got);
  }
  if (!MiniDumpLooksWhole(head, static_cast<std::uint64_t>(size.QuadPart), error)) {
    error = "the written dump is not whole: " + error;
    return false;
  }
  return true;
}

}  // namespace

// The steps run in order: delete the old dump, write to ".part", check, flush, close, rename. A
// failure at any step deletes the ".part" file, so FileName holds either a whole new dump or
// nothing.
TMiniDumpResult WriteMiniDump(const TMiniDumpRequest& request) {
  TMiniDumpResult result;
  // The old dump is deleted even for kind None, so an earlier report's dump never remains under
  // the name.
  DeleteFileA(request.FileName.c_str());  // never an earlier report's dump
  if (request.Kind == TMiniDumpKind::None) return result;
  const TDebugHelp& help = DebugHelp();
  if (help.WriteDump == nullptr) {
    result.Error = "the system's debug-help library (dbghelp.dll) or its MiniDumpWriteDump is missing";
    return result;
  }
  const std::string part = request.FileName + ".part";
  // Share mode 0 keeps other openers out while the dump is written. Read access is needed to read
  // the head back.
  HANDLE file = CreateFileA(part.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result.Error = LastErrorText(("the dump file " + part + " cannot be made").c_str());
    return result;
  }

  EXCEPTION_RECORD record{};
  record.ExceptionCode = request.ExceptionCode != 0 ? request.ExceptionCode : kReportExceptionCode;
  // The 32-bit address is widened to pointer size before the cast.
  record.ExceptionAddress = reinterpret_cast<void*>(static_cast<std::uintptr_t>(request.ExceptionAddress));
  CONTEXT context{};
  if (request.HasRegisters) {
    const TCpuRegisters& r = request.Registers;
    // Only the control, integer and segment registers are marked valid; the floating-point state
    // stays zero.
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    context.Eax = r.Eax;
    context.Ebx = r.Ebx;
    context.Ecx = r.Ecx;
    context.Edx = r.Edx;
    context.Esi = r.Esi;
    context.Edi = r.Edi;
    context.Ebp = r.Ebp;
    context.Esp = r.Esp;
    context.Eip = r.Eip;
    context.EFlags = r.EFlags;
    FillSegments(context);
  }
  EXCEPTION_POINTERS pointers{&record, &context};
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = request.ThreadId;
  exception.ExceptionPointers = &pointers;
  exception.ClientPointers = FALSE;

  // WithHeap adds private read-write memory, data segments and full memory information; any other
  // kind writes a normal dump.
  const MINIDUMP_TYPE type = request.Kind == TMiniDumpKind::WithHeap
                                 ? static_cast<MINIDUMP_TYPE>(MiniDumpWithPrivateReadWriteMemory | MiniDumpWithDataSegs |
                                                              MiniDumpWithFullMemoryInfo)
                                 : MiniDumpNormal;
  bool written = false;
  {
    // The vault lives only in this block, so the secrets are restored at its closing brace, before
    // the file is checked and renamed.
    TSecretVault vault(request.Secrets);
    if (!vault.Ok()) {
      result.Error = "the secrets cannot be held apart from the dump";
    } else {
      // The lock holds off other debug-help calls made under the same lock while the dump is
      // written.
      std::lock_guard<std::mutex> lock(DebugHelpLock());
      DebugHelpReady(help);
      // FaultGuarded returns false when the call does not end normally. Then written is reset,
      // since the file may be partial.
      const bool ended = FaultGuarded([&] {
        written = help.WriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, type,
                                 request.HasRegisters ? &exception : nullptr, nullptr, nullptr) != FALSE;
      });
      if (!ended) {
        written = false;
        result.Error = "MiniDumpWriteDump faulted";
      } else if (!written) {
        result.Error = LastErrorText("MiniDumpWriteDump failed");
      }
    }
  }
  // The written head is checked before flushing, because some writers do not report a failed
  // write.
  if (written) written = WrittenDumpIsWhole(file, result.Error);
  if (written && !FlushFileBuffers(file)) {
    written = false;
    result.Error = LastErrorText("the dump cannot be flushed");
  }
  CloseHandle(file);
  // MOVEFILE_REPLACE_EXISTING lets the rename succeed even if a file has appeared at FileName
  // since the delete at the start.
  if (written && !MoveFileExA(part.c_str(), request.FileName.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    written = false;
    result.Error = LastErrorText(("the dump cannot be renamed to " + request.FileName).c_str());
  }
  if (!written) DeleteFileA(part.c_str());
  result.Written = written;
  return result;
}

}  // namespace cv
