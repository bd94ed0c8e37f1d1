// A small ISAPI server of our own for the tests and the benchmark (no IIS here, and no
// Debian package hosts ISAPI DLLs): it loads an extension DLL, gives each request a
// control block of its own whose callbacks record that connection's answer (status,
// header sends, bytes written) and runs requests on threads of their own.
#pragma once

#include <windows.h>

#include <httpext.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace isapi_host {

// One connection's answer as the server saw it.
struct TConnection {
  EXTENSION_CONTROL_BLOCK Ecb{};
  std::string Query, PathInfo;
  std::vector<std::string> Statuses;  // the status text of each header send
  std::vector<std::string> Headers;   // the header block of each header send
  std::string Body;                   // everything written to the client, in order
  // Where Body stood at each header send: a second header after bytes went out would
  // be garbage in the visitor's page.
  std::vector<std::size_t> BodyAtHeader;
  DWORD Result = 0;                   // what HttpExtensionProc returned
  DWORD ThreadId = 0;
  HANDLE Gate = nullptr;              // "CV_GATE" waits for it when set
  HANDLE AtGate = nullptr;            // set when the request reaches the gate
  HANDLE Thread = nullptr;
  bool Refusing = false;              // the visitor has gone: every send fails
  CRITICAL_SECTION Lock;
  TConnection() { InitializeCriticalSection(&Lock); }
  ~TConnection() { DeleteCriticalSection(&Lock); }
};

inline TConnection* Of(HCONN conn) { return static_cast<TConnection*>(conn); }

inline BOOL WINAPI WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD /*flags*/) {
  TConnection* c = Of(conn);
  if (c == nullptr || bytes == nullptr) return FALSE;
  if (c->Refusing) {
    SetLastError(ERROR_NETNAME_DELETED);
    return FALSE;
  }
  EnterCriticalSection(&c->Lock);
  c->Body.append(static_cast<const char*>(buffer), *bytes);
  LeaveCriticalSection(&c->Lock);
  return TRUE;
}

inline BOOL WINAPI ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD /*size*/,
                                         LPDWORD dataType) {
  TConnection* c = Of(conn);
  if (c == nullptr) return FALSE;
  if (request != HSE_REQ_SEND_RESPONSE_HEADER || c->Refusing) {
    SetLastError(c->Refusing ? ERROR_NETNAME_DELETED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EnterCriticalSection(&c->Lock);
  c->Statuses.emplace_back(buffer != nullptr ? static_cast<const char*>(buffer) : "");
  c->Headers.emplace_back(dataType != nullptr ? reinterpret_cast<const char*>(dataType) : "");
  c->BodyAtHeader.push_back(c->Body.size());
  LeaveCriticalSection(&c->Lock);
  return TRUE;
}

inline BOOL WINAPI GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  TConnection* c = Of(conn);
  if (c == nullptr || name == nullptr || size == nullptr) return FALSE;
  if (std::strcmp(name, "CV_GATE") == 0 && c->Gate != nullptr) {
    SetEvent(c->AtGate);
    WaitForSingleObject(c->Gate, 60000);
  }
  if (*size > 0 && buffer != nullptr) static_cast<char*>(buffer)[0] = '\0';
  *size = 1;
  return TRUE;
}

inline BOOL WINAPI ReadClient(HCONN, LPVOID, LPDWORD size) {
  if (size != nullptr) *size = 0;
  return TRUE;
}

using TExtensionProc = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK*);

class TServer {
 public:
  explicit TServer(const std::string& dll) : module_(LoadLibraryA(dll.c_str())) {
    if (module_ != nullptr)
      proc_ = reinterpret_cast<TExtensionProc>(reinterpret_cast<void*>(GetProcAddress(module_, "HttpExtensionProc")));
  }
  ~TServer() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  HMODULE Module() const { return module_; }
  bool Ready() const { return proc_ != nullptr; }

  template <typename T>
  T Export(const char* name) const {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  // Starts a request for "?query" on a thread of its own; Wait ends it.
  std::unique_ptr<TConnection> Start(const std::string& query, const std::string& pathInfo = "/page",
                                     bool gated = false, bool refusing = false) {
    auto c = std::make_unique<TConnection>();
    c->Refusing = refusing;
    c->Query = query;
    c->PathInfo = pathInfo;
    if (gated) {
      c->Gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      c->AtGate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    EXTENSION_CONTROL_BLOCK& e = c->Ecb;
    e.cbSize = sizeof e;
    e.dwVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
    e.ConnID = c.get();
    e.lpszMethod = const_cast<char*>("GET");
    e.lpszQueryString = c->Query.data();
    e.lpszPathInfo = c->PathInfo.data();
    e.lpszPathTranslated = c->PathInfo.data();
    e.lpszContentType = const_cast<char*>("");
    e.GetServerVariable = &GetServerVariable;
    e.WriteClient = &WriteClient;
    e.ReadClient = &ReadClient;
    e.ServerSupportFunction = &ServerSupportFunction;
    c->Thread = CreateThread(nullptr, 0, &RunOne, new TJob{proc_, c.get()}, 0, &c->ThreadId);
    return c;
  }

  // Waits for the request's end; false when it did not end in time.
  static bool Wait(TConnection& c, DWORD ms = 60000) {
    if (c.Thread == nullptr) return false;
    const bool ended = WaitForSingleObject(c.Thread, ms) == WAIT_OBJECT_0;
    if (ended) {
      CloseHandle(c.Thread);
      c.Thread = nullptr;
      if (c.Gate != nullptr) CloseHandle(c.Gate);
      if (c.AtGate != nullptr) CloseHandle(c.AtGate);
      c.Gate = c.AtGate = nullptr;
    }
    return ended;
  }

  std::unique_ptr<TConnection> Run(const std::string& query, const std::string& pathInfo = "/page",
                                   bool refusing = false) {
    auto c = Start(query, pathInfo, false, refusing);
    Wait(*c);
    return c;
  }

 private:
  struct TJob {
    TExtensionProc Proc;
    TConnection* Connection;
  };
  static DWORD WINAPI RunOne(void* parameter) {
    const TJob job = *static_cast<TJob*>(parameter);
    delete static_cast<TJob*>(parameter);
    job.Connection->Result = job.Proc(&job.Connection->Ecb);
    return 0;
  }

  HMODULE module_ = nullptr;
  TExtensionProc proc_ = nullptr;
};

}  // namespace isapi_host
