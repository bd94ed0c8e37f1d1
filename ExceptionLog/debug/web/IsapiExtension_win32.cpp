#include "ExceptionLog/debug/web/IsapiExtension.h"

#include <windows.h>

#include <httpext.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/core/manager/ExceptionClass.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/debug/web/WebPage.h"
#include "runtime/ExceptionConversion.h"

namespace cv {

namespace {

using TExtensionProc = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK*);
// The server's callbacks in the control block.
using PFN_WRITECLIENT = decltype(EXTENSION_CONTROL_BLOCK::WriteClient);
using PFN_SERVERSUPPORTFUNCTION = decltype(EXTENSION_CONTROL_BLOCK::ServerSupportFunction);

// The unpatched procedure, reached through the detour's trampoline.
TExtensionProc g_extensionProc = nullptr;

// What a request writes to its client is kept up to here, like a CGI program's output.
constexpr std::size_t kKeptPage = 1u << 20;

// One request in the extension's procedure. It lives on the frame of the thread that
// runs the procedure, so it is there as long as that thread is inside, and so while
// the handling's worker answers a fault of it: the thread waits for the report below.
struct TRequest {
  EXTENSION_CONTROL_BLOCK* Ecb = nullptr;
  DWORD ThreadId = 0;
  HCONN ConnId = nullptr;
  // The server's own callbacks; the control block holds the wrappers meanwhile.
  PFN_WRITECLIENT WriteClient = nullptr;
  PFN_SERVERSUPPORTFUNCTION ServerSupport = nullptr;
  bool HeaderSent = false;   // through the server's support function
  std::uint64_t Written = 0;  // bytes the request wrote in all
  std::string Page;          // the first kKeptPage of them
  bool SendingErrorPage = false;
  bool ErrorPageSent = false;
};

// The requests inside the procedure now, in the order they came in. Servers run
// several at once, one per thread: a request is found by the thread running it (the
// handling's worker is told the faulting thread) or by its connection (a callback of
// the server gets only that). A thread inside the procedure twice finds its inner
// request first.
SRWLOCK g_requestsLock = SRWLOCK_INIT;
std::vector<TRequest*>& g_requests = *new std::vector<TRequest*>();

// The server's callbacks as last seen, for a request that calls a wrapper it kept
// after its procedure returned (an asynchronous answer): its record is gone.
std::atomic<PFN_WRITECLIENT> g_lastWriteClient{nullptr};
std::atomic<PFN_SERVERSUPPORTFUNCTION> g_lastServerSupport{nullptr};

// Under g_requestsLock.
TRequest* ByThread(DWORD threadId) {
  for (auto it = g_requests.rbegin(); it != g_requests.rend(); ++it)
    if ((*it)->ThreadId == threadId) return *it;
  return nullptr;
}

TRequest* ByConnection(HCONN connId) {
  for (auto it = g_requests.rbegin(); it != g_requests.rend(); ++it)
    if ((*it)->ConnId == connId) return *it;
  return nullptr;
}

BOOL WINAPI WriteClientWrapper(HCONN connId, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  PFN_WRITECLIENT server = nullptr;
  AcquireSRWLockShared(&g_requestsLock);
  if (TRequest* r = ByConnection(connId)) server = r->WriteClient;
  ReleaseSRWLockShared(&g_requestsLock);
  if (server == nullptr) server = g_lastWriteClient.load();
  if (server == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // What the request asks to write: a synchronous write answers what went out, an
  // asynchronous one goes out later, all of it.
  const DWORD asked = bytes != nullptr ? *bytes : 0;
  const BOOL ok = server(connId, buffer, bytes, flags);
  if (ok && buffer != nullptr && asked != 0) {
    const DWORD sent = (flags & HSE_IO_ASYNC) == 0 && bytes != nullptr ? std::min(*bytes, asked) : asked;
    AcquireSRWLockExclusive(&g_requestsLock);
    if (TRequest* r = ByConnection(connId); r != nullptr && !r->SendingErrorPage) {
      r->Written += sent;
      if (r->Page.size() < kKeptPage)
        r->Page.append(static_cast<const char*>(buffer), std::min<std::size_t>(sent, kKeptPage - r->Page.size()));
    }
    ReleaseSRWLockExclusive(&g_requestsLock);
  }
  return ok;
}

// The support-function requests that send the answer's status and header.
bool SendsHeader(DWORD request, LPVOID buffer) {
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
    case HSE_REQ_SEND_RESPONSE_HEADER_EX:
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
    case HSE_REQ_SEND_URL:
      return true;
    case HSE_REQ_TRANSMIT_FILE:
      return buffer != nullptr && (static_cast<const HSE_TF_INFO*>(buffer)->dwFlags & HSE_IO_SEND_HEADERS) != 0;
    default:
      return false;
  }
}

BOOL WINAPI ServerSupportWrapper(HCONN connId, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  PFN_SERVERSUPPORTFUNCTION server = nullptr;
  AcquireSRWLockShared(&g_requestsLock);
  if (TRequest* r = ByConnection(connId)) server = r->ServerSupport;
  ReleaseSRWLockShared(&g_requestsLock);
  if (server == nullptr) server = g_lastServerSupport.load();
  if (server == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const BOOL ok = server(connId, request, buffer, size, dataType);
  if (ok && SendsHeader(request, buffer)) {
    AcquireSRWLockExclusive(&g_requestsLock);
    if (TRequest* r = ByConnection(connId)) r->HeaderSent = true;
    ReleaseSRWLockExclusive(&g_requestsLock);
  }
  return ok;
}

// HSE_STATUS_SUCCESS when the error page went out on the request's connection.
DWORD StatusAfterReport(const TRequest& request) {
  AcquireSRWLockShared(&g_requestsLock);
  const bool sent = request.ErrorPageSent;
  ReleaseSRWLockShared(&g_requestsLock);
  return sent ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

// The procedure, with every C++ exception leaving it (a fault in code with unwind
// tables is one by then: the runtime converted it) reported with the error page as
// its display. Its stack is the fault's: the raise kept it before the unwinding.
__attribute__((noinline)) DWORD CallCatchingExceptions(TRequest& request) {
  try {
    return g_extensionProc(request.Ecb);
  } catch (...) {
    try {
      HandleExceptionObject(std::current_exception(), 0, DisplayMode::WebPage);
    } catch (...) {
    }
    return StatusAfterReport(request);
  }
}

// What no C++ catch sees: a fault in code without unwind tables (a system DLL's, code
// made at run time) and an exception raised by RaiseException (another compiler's).
// The server would get it through its own frames, and a server's answer to that is a
// bare error or its end. A frame of the system's exception chain around the procedure
// reports it as the unhandled-exception filter would, with the error page, unwinds
// the frames below and resumes after the call. The frames in between get no
// destructors run: they could not have been unwound by C++ anyway.
struct TSystemGuard {
  TSystemGuard* Next;          // the system's chain: the next frame up
  void* Handler;
  void* Jump[5];               // __builtin_setjmp's buffer
  TRequest* Request;
  DWORD Status;
};

__attribute__((noinline, noreturn)) void ResumeAfterGuard(TSystemGuard* guard) {
  __builtin_longjmp(guard->Jump, 1);
}

bool IsErrorCode(DWORD code) { return (code & 0xC0000000u) == 0xC0000000u; }

extern "C" EXCEPTION_DISPOSITION __cdecl SystemGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                             void* /*dispatcher*/) {
  // Unwinding, or not an error (a breakpoint, a debugger's message): not ours.
  if (record == nullptr || (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      !IsErrorCode(record->ExceptionCode))
    return ExceptionContinueSearch;
  auto* guard = static_cast<TSystemGuard*>(frame);
  try {
    TCurrentException e;
    e.Object = ConvertOSException(*record, *context);
    e.Description = DescribeException(e.Object);
    e.Address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress));
    e.ThreadId = GetCurrentThreadId();
    e.OSCode = record->ExceptionCode;
    if (context != nullptr) {
      e.Registers = RegistersOf(*context);
      e.HasRegisters = true;
    }
    HandlerEntry(e, DisplayMode::WebPage, HandlingMode::Ordinary);
  } catch (...) {
  }
  guard->Status = StatusAfterReport(*guard->Request);
  RtlUnwind(guard, nullptr, record, nullptr);
  ResumeAfterGuard(guard);
}

__attribute__((noinline)) DWORD CallGuarded(TRequest& request) {
  TSystemGuard guard;
  guard.Handler = reinterpret_cast<void*>(&SystemGuardHandler);
  guard.Request = &request;
  guard.Status = HSE_STATUS_ERROR;
  asm volatile("movl %%fs:0, %0" : "=r"(guard.Next));
  DWORD status;
  if (__builtin_setjmp(guard.Jump) == 0) {
    asm volatile("movl %0, %%fs:0" : : "r"(&guard) : "memory");
    status = CallCatchingExceptions(request);
  } else {
    status = guard.Status;
  }
  asm volatile("movl %0, %%fs:0" : : "r"(guard.Next) : "memory");
  return status;
}

// The detour: the request is known to its thread and its connection while the
// procedure runs, what it writes is kept, and nothing it raises reaches the server,
// whose frames no C++ exception may unwind.
DWORD WINAPI HttpExtensionProcDetour(EXTENSION_CONTROL_BLOCK* ecb) {
  if (ecb == nullptr) return g_extensionProc(ecb);
  TRequest request;
  request.Ecb = ecb;
  request.ThreadId = GetCurrentThreadId();
  request.ConnId = ecb->ConnID;
  request.WriteClient = ecb->WriteClient;
  request.ServerSupport = ecb->ServerSupportFunction;
  // A control block already carrying the wrappers (the procedure entered again for
  // the same request) keeps the server's callbacks of the outer entry.
  AcquireSRWLockExclusive(&g_requestsLock);
  if (request.WriteClient == &WriteClientWrapper || request.ServerSupport == &ServerSupportWrapper) {
    const TRequest* outer = ByConnection(ecb->ConnID);
    request.WriteClient = outer != nullptr ? outer->WriteClient : g_lastWriteClient.load();
    request.ServerSupport = outer != nullptr ? outer->ServerSupport : g_lastServerSupport.load();
  }
  g_requests.push_back(&request);
  ReleaseSRWLockExclusive(&g_requestsLock);
  if (request.WriteClient != nullptr) g_lastWriteClient.store(request.WriteClient);
  if (request.ServerSupport != nullptr) g_lastServerSupport.store(request.ServerSupport);
  const PFN_WRITECLIENT givenWrite = ecb->WriteClient;
  const PFN_SERVERSUPPORTFUNCTION givenSupport = ecb->ServerSupportFunction;
  if (ecb->WriteClient != nullptr) ecb->WriteClient = &WriteClientWrapper;
  if (ecb->ServerSupportFunction != nullptr) ecb->ServerSupportFunction = &ServerSupportWrapper;

  const DWORD status = CallGuarded(request);

  // The server's own callbacks again, unless the procedure put others there.
  if (ecb->WriteClient == &WriteClientWrapper) ecb->WriteClient = givenWrite;
  if (ecb->ServerSupportFunction == &ServerSupportWrapper) ecb->ServerSupportFunction = givenSupport;
  AcquireSRWLockExclusive(&g_requestsLock);
  const auto at = std::find(g_requests.begin(), g_requests.end(), &request);
  if (at != g_requests.end()) g_requests.erase(at);
  ReleaseSRWLockExclusive(&g_requestsLock);
  return status;
}

}  // namespace

void StartIsapiExtension(void* module) {
  void* proc = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), "HttpExtensionProc"));
  if (proc == nullptr || g_extensionProc != nullptr) return;
  // Its own guard: a procedure that cannot be diverted must not keep the rest of the
  // library's start-up from running.
  Guarded("IsapiExtension.Start", [proc] {
    g_extensionProc = reinterpret_cast<TExtensionProc>(
        HookProcedure(proc, reinterpret_cast<void*>(&HttpExtensionProcDetour), "HttpExtensionProc"));
  });
}

bool SendIsapiErrorPage(std::uint32_t threadId, const std::string& header, const std::string& page,
                        std::string& warning) {
  AcquireSRWLockExclusive(&g_requestsLock);
  TRequest* request = ByThread(threadId);
  if (request == nullptr || request->WriteClient == nullptr) {
    ReleaseSRWLockExclusive(&g_requestsLock);
    warning = "ServerECB = nil";
    return false;
  }
  // The request's thread waits for this handling inside the procedure: its record
  // stays. Only what the lock guards is read under it.
  request->SendingErrorPage = true;
  const bool begun = request->HeaderSent || request->Written != 0;
  EXTENSION_CONTROL_BLOCK* ecb = request->Ecb;
  const HCONN connId = request->ConnId;
  const PFN_WRITECLIENT writeClient = request->WriteClient;
  const PFN_SERVERSUPPORTFUNCTION serverSupport = request->ServerSupport;
  ReleaseSRWLockExclusive(&g_requestsLock);

  bool sent = true;
  if (!begun) {
    ecb->dwHttpStatusCode = 200;
    char status[] = "200 Error";
    static_assert(sizeof status == sizeof kErrorPageStatus);
    DWORD statusLength = sizeof status - 1;
    std::string headerText = header;  // the server may want it writable
    sent = serverSupport != nullptr &&
           serverSupport(connId, HSE_REQ_SEND_RESPONSE_HEADER, status, &statusLength,
                         reinterpret_cast<LPDWORD>(headerText.data())) != FALSE;
    if (!sent) warning = "The server refused the error page's header.";
  }
  for (std::size_t done = 0; sent && done < page.size();) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(page.size() - done, 1u << 20));
    if (!writeClient(connId, const_cast<char*>(page.data() + done), &n, HSE_IO_SYNC) || n == 0) {
      sent = false;
      warning = "The server refused the error page.";
    }
    done += n;
  }

  AcquireSRWLockExclusive(&g_requestsLock);
  request->SendingErrorPage = false;
  request->ErrorPageSent = sent;
  ReleaseSRWLockExclusive(&g_requestsLock);
  return sent;
}

std::string IsapiLastPage(std::uint32_t threadId) {
  AcquireSRWLockShared(&g_requestsLock);
  const TRequest* request = ByThread(threadId);
  std::string page = request != nullptr ? request->Page : std::string();
  ReleaseSRWLockShared(&g_requestsLock);
  return page;
}

}  // namespace cv
