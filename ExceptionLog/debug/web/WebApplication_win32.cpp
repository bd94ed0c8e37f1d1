/*
 * Decides once, in StartWebApplication, whether the program is an ISAPI DLL, a CGI console program
 * or a Win-CGI windowed program, and keeps each kind's state. Every other function only reads that
 * state, so StartWebApplication must run first. For CGI, an import patch of WriteFile copies
 * standard output into a private buffer, which LastHtmlPage returns. SendErrorPage uses the
 * buffer's byte count, or the Win-CGI output file's size, to choose between a full answer and the
 * page alone.
 */
#include "ExceptionLog/debug/web/WebApplication.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/debug/web/IsapiExtension.h"
#include "ExceptionLog/debug/web/WebPage.h"

namespace cv {

namespace {

// Written only by StartWebApplication, without a lock; later readers depend on start-up having run
// before them.
TWebKind g_kind = TWebKind::None;
bool g_console = false;
std::atomic<bool> g_fullReport{false};
SRWLOCK g_pageIdLock = SRWLOCK_INIT;

// Made at first use: the library starts before this unit's own objects are made.
std::string& OutputFile() {
  // Allocated with new and never freed, so it exists before this unit's static objects are made
  // and stays valid after they are destroyed.
  static std::string& file = *new std::string();
  return file;
}

std::string& PageId() {
  static std::string& id = *new std::string();
  return id;
}

// ---------------------------------------------------------------- CGI's output

// The standard output as written so far: its first MiB in pages of their own (the
// program's heap, and a leak tracker watching it, never see them) and how many bytes
// went out in all.
constexpr std::size_t kKeptOutput = 1u << 20;
// g_outputKept never goes above kKeptOutput. g_outputTotal keeps counting past it, and
// SendErrorPage reads it to learn whether any output has gone out yet.
SRWLOCK g_outputLock = SRWLOCK_INIT;
char* g_output = nullptr;
std::size_t g_outputKept = 0;
std::uint64_t g_outputTotal = 0;

using TWriteFile = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
// Set before the patches are installed. WriteAll calls it directly, so the error page never
// reaches KeepOutput and is never kept as the last page.
TWriteFile g_writeFile = nullptr;  // the system's own

// Allocates the buffer on first use. If VirtualAlloc fails, g_outputKept stays 0 and the next call
// tries again. Example: with 1,048,000 bytes kept and a write of 1000, only 576 are copied, which
// fills the MiB; later writes only add to the total.
void KeepOutput(const void* data, DWORD size) {
  AcquireSRWLockExclusive(&g_outputLock);
  g_outputTotal += size;
  if (g_output == nullptr && g_outputKept == 0)
    g_output = static_cast<char*>(VirtualAlloc(nullptr, kKeptOutput, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (g_output != nullptr && g_outputKept < kKeptOutput) {
    const std::size_t n = std::min<std::size_t>(size, kKeptOutput - g_outputKept);
    std::memcpy(g_output + g_outputKept, data, n);
    g_outputKept += n;
  }
  ReleaseSRWLockExclusive(&g_outputLock);
}

BOOL WINAPI WriteFilePatch(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  // The system's write runs first, and only a write that succeeded is recorded. When written is
  // null (an overlapped write), the whole requested size is counted.
  const BOOL ok = g_writeFile(file, buffer, size, written, overlapped);
  // What went out, or all of it for a write that is still under way.
  if (ok && buffer != nullptr && file == GetStdHandle(STD_OUTPUT_HANDLE) && file != INVALID_HANDLE_VALUE)
    KeepOutput(buffer, written != nullptr ? *written : size);
  return ok;
}

void StartKeepingOutput() {
  g_writeFile = reinterpret_cast<TWriteFile>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile")));
  if (g_writeFile == nullptr) return;
  // The program's own calls, and the C runtime DLL's, which printf and the streams of
  // the static C++ runtime end in.
  const std::vector<std::string> modules = {std::string(), "msvcrt.dll", "ucrtbase.dll"};
  void* unpatched = nullptr;
  // Each import is patched inside its own try, so a failure through one DLL name does not stop the
  // other. WriteFile may be imported under the kernel32 name or under the API-set name.
  try {
    HookImport(modules, "kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteFilePatch), unpatched);
  } catch (const std::exception&) {
  }
  try {
    HookImport(modules, "api-ms-win-core-file-l1-1-0.dll", "WriteFile", reinterpret_cast<void*>(&WriteFilePatch),
               unpatched);
  } catch (const std::exception&) {
  }
}

// Writes in chunks of at most 1 MiB, and each chunk may be written only in part. A write that
// reports 0 bytes counts as a failure, so the loop cannot spin forever. Example: a 2.5 MiB page
// goes out as 1, 1 and 0.5 MiB.
bool WriteAll(HANDLE file, const std::string& data) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return false;
  TWriteFile write = g_writeFile != nullptr ? g_writeFile : &WriteFile;
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
    if (!write(file, data.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// The buffer FormatMessageA allocates is freed with LocalFree. An unknown code falls back to
// "System error N.".
std::string SystemErrorText(DWORD code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = text != nullptr ? TrimText(text) : std::string();
  if (text != nullptr) LocalFree(text);
  return out.empty() ? "System error " + std::to_string(code) + "." : out;
}

// ---------------------------------------------------------------- recognition

const IMAGE_NT_HEADERS* NtHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // Both the DOS and the NT signatures must match; a null module gives nullptr.
  if (base == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

bool IsIsapiModule(HMODULE module) {
  const IMAGE_NT_HEADERS* nt = NtHeaders(module);
  return nt != nullptr && (nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0 &&
         GetProcAddress(module, "HttpExtensionProc") != nullptr;
}

bool FileExists(const std::string& name) {
  const DWORD attributes = GetFileAttributesA(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A missing key gives the empty default; longer values are cut to 4095 characters.
std::string ProfileText(const std::string& file, const char* section, const char* key) {
  char value[4096] = {};
  GetPrivateProfileStringA(section, key, "", value, sizeof value, file.c_str());
  return value;
}

std::vector<std::string> ProgramParameters() {
  std::vector<std::string> out;
  // Starts at 1 so the program's name is skipped; a null entry becomes an empty string.
  for (int i = 1; i < __argc; ++i) out.emplace_back(__argv != nullptr && __argv[i] != nullptr ? __argv[i] : "");
  return out;
}

}  // namespace

TWinCgiRequest RecogniseWinCgi(const std::vector<std::string>& parameters) {
  TWinCgiRequest request;
  if (parameters.empty()) return request;
  const std::string& name = parameters[0];
  if (name.empty() || name.find_first_of("*?") != std::string::npos) return request;
  // Opened with read and write sharing, so the open still succeeds while the server holds the
  // file.
  HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return request;
  LARGE_INTEGER size{};
  const bool small = GetFileSizeEx(file, &size) && size.QuadPart <= 102400;
  CloseHandle(file);
  if (!small) return request;
  // The profile reader takes a bare name from the Windows folder: give it the full one.
  char full[MAX_PATH + 1] = {};
  // A result larger than MAX_PATH is the buffer size the path would need, so the path is rejected.
  const DWORD n = GetFullPathNameA(name.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n > MAX_PATH) return request;
  if (TrimText(ProfileText(full, "CGI", "Request Method")).empty()) return request;
  // A third parameter wins over the profile's "Output File".
  std::string output = parameters.size() >= 3 ? parameters[2] : std::string();
  if (output.empty()) output = ProfileText(full, "System", "Output File");
  if (output.empty() || !FileExists(output)) return request;
  request.Recognised = true;
  request.OutputFileName = output;
  return request;
}

void StartWebApplication(void* libraryModule) {
  const IMAGE_NT_HEADERS* program = NtHeaders(GetModuleHandleA(nullptr));
  // Taken from the program's own subsystem, not from the library module's.
  g_console = program != nullptr && program->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
  auto* module = static_cast<HMODULE>(libraryModule);
  // ISAPI is tested first, so a DLL that exports the procedure counts as ISAPI whatever the host
  // program is.
  if (IsIsapiModule(module)) {
    g_kind = TWebKind::Isapi;
    StartIsapiExtension(module);
  } else if (g_console) {
    // A set variable, even an empty one, gives a non-zero required size. A zero with any error
    // other than not-found is also treated as CGI.
    if (GetEnvironmentVariableA("REQUEST_METHOD", nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      g_kind = TWebKind::Cgi;
      StartKeepingOutput();
    }
  } else {
    const TWinCgiRequest request = RecogniseWinCgi(ProgramParameters());
    if (request.Recognised) {
      g_kind = TWebKind::WinCgi;
      OutputFile() = request.OutputFileName;
    }
  }
}

bool WriteToStandardOutput(const std::string& text) { return WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), text); }

TWebKind WebKind() { return g_kind; }
bool IsIsapi() { return g_kind == TWebKind::Isapi; }
bool IsCgi() { return g_kind == TWebKind::Cgi; }
bool IsWinCgi() { return g_kind == TWebKind::WinCgi; }
bool IsWebApplication() { return g_kind != TWebKind::None; }
bool IsConsoleProgram() { return g_console; }
const std::string& OutputFileName() { return OutputFile(); }

void SetWebPageFullReport(bool on) { g_fullReport.store(on); }
bool WebPageFullReport() { return g_fullReport.load(); }

// Seeded once from the tick count, the process id and the generator's own address. The call to
// random() happens under g_pageIdLock, so concurrent callers do not share its state unguarded.
std::string NewErrorPageId() {
  static std::mt19937 random(static_cast<std::uint32_t>(GetTickCount()) ^ (GetCurrentProcessId() << 16) ^
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&random)));
  AcquireSRWLockExclusive(&g_pageIdLock);
  PageId() = ErrorPageIdComment(static_cast<std::uint32_t>(random()));
  std::string id = PageId();
  ReleaseSRWLockExclusive(&g_pageIdLock);
  return id;
}

std::string LastPageId() {
  AcquireSRWLockShared(&g_pageIdLock);
  std::string id = PageId();
  ReleaseSRWLockShared(&g_pageIdLock);
  return id;
}

std::string LastHtmlPage(std::uint32_t threadId) {
  if (g_kind == TWebKind::Isapi) return IsapiLastPage(threadId);
  AcquireSRWLockShared(&g_outputLock);
  // Outside CGI nothing is ever kept, so g_output is null and the page is empty.
  std::string page(g_output != nullptr ? g_output : "", g_outputKept);
  ReleaseSRWLockShared(&g_outputLock);
  return page;
}

TWebSendResult SendErrorPage(const std::string& page, std::uint32_t threadId) {
  TWebSendResult result;
  switch (g_kind) {
    case TWebKind::Isapi:
      result.Component = "ISAPI";
      // Passes the header without the flag the CGI kinds use; SendIsapiErrorPage sends it only
      // when the request has not yet begun its answer.
      result.Sent = SendIsapiErrorPage(threadId, ErrorPageHeader(page.size(), false), page, result.Warning);
      break;
    case TWebKind::Cgi: {
      result.Component = "CGI";
      AcquireSRWLockShared(&g_outputLock);
      // Any byte already on standard output counts as begun: the page is then written without its
      // own header.
      const bool begun = g_outputTotal != 0;
      ReleaseSRWLockShared(&g_outputLock);
      result.Sent = WriteToStandardOutput(begun ? page : ErrorPageHeader(page.size(), true) + page);
      if (!result.Sent) result.Warning = "Cannot write in the ouput file.";
      break;
    }
    case TWebKind::WinCgi: {
      result.Component = "WinCGI";
      // OPEN_ALWAYS creates the file if it is missing. A file that is not empty means the program
      // already wrote its answer, and the page is appended at the end.
      HANDLE file = CreateFileA(OutputFile().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        result.Warning = SystemErrorText(GetLastError());
        break;
      }
      // An answer the program began keeps its header and gets the page after it.
      LARGE_INTEGER size{};
      const bool begun = GetFileSizeEx(file, &size) && size.QuadPart > 0;
      const LARGE_INTEGER none{};
      const bool placed = SetFilePointerEx(file, none, nullptr, FILE_END) != 0;
      const std::string answer = begun ? page : ErrorPageHeader(page.size(), true) + page;
      result.Sent = placed && WriteAll(file, answer);
      // GetLastError here reports the failure of either the seek or the write.
      if (!result.Sent) result.Warning = SystemErrorText(GetLastError());
      CloseHandle(file);
      break;
    }
    case TWebKind::None:
      result.Component = "Web";
      result.Warning = "No web application to send the page to.";
      break;
  }
  return result;
}

}  // namespace cv
