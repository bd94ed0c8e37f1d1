// The ISAPI extension of the ISAPI tests and benchmark: a DLL that carries the library
// (built with its options and the line table) and answers each request as its query
// names ("s=..."): a normal page, a fault or a throw, a fault in the C runtime DLL or
// another compiler's exception (neither of them a C++ exception), a page it begins itself and
// then faults in, a page that waits half-way for the host's gate, or a fault after
// the gate (so that requests overlap in the order a test chooses). Built a second time without the
// "HttpExtensionProc" export: a DLL that is no extension.
#include <windows.h>

#include <httpext.h>

#include <cstring>
#include <string>

#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/handling/ExceptionLog.h"
#include "runtime/Exception.h"

namespace {

volatile int* volatile g_nowhere = reinterpret_cast<int*>(0x10);
int g_accessViolationLine = 0;
int g_throwLine = 0;
int g_systemLine = 0;
int g_raiseLine = 0;

std::string QueryScenario(const EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string query = ecb->lpszQueryString != nullptr ? ecb->lpszQueryString : "";
  const std::size_t at = query.find("s=");
  if (at == std::string::npos) return std::string();
  return query.substr(at + 2, query.find('&', at) - at - 2);
}

bool Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD n = static_cast<DWORD>(text.size());
  return ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &n, HSE_IO_SYNC) != FALSE;
}

bool SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& header) {
  std::string headerText = header;
  DWORD length = static_cast<DWORD>(std::strlen(status));
  ecb->dwHttpStatusCode = 200;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), &length,
                                    reinterpret_cast<LPDWORD>(headerText.data())) != FALSE;
}

__attribute__((noinline)) void WriteToNowhere(int value) {
  g_accessViolationLine = __LINE__ + 1;
  *g_nowhere = value;
}

__attribute__((noinline)) void ThrowNoRecord(const std::string& what) {
  g_throwLine = __LINE__ + 1;
  throw Exception("No record for " + what);
}

// A fault inside the C runtime DLL, whose code has no unwind tables: no C++ exception.
__attribute__((noinline)) std::size_t LengthOfNowhere() {
  using TStrlen = std::size_t(__cdecl*)(const char*);
  const auto length =
      reinterpret_cast<TStrlen>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "strlen")));
  g_systemLine = __LINE__ + 1;
  return length(reinterpret_cast<const char*>(const_cast<int*>(g_nowhere)));
}

// Another compiler's exception, as a library built with it would raise.
__attribute__((noinline)) void RaiseForeign() {
  g_raiseLine = __LINE__ + 1;
  RaiseException(0xE0424242u, 0, 0, nullptr);
}

// Waits for the host's gate: a server variable the host answers only when told.
void WaitAtGate(EXTENSION_CONTROL_BLOCK* ecb) {
  char value[16] = {};
  DWORD size = sizeof value;
  ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("CV_GATE"), value, &size);
}

}  // namespace

extern "C" {

// The page of a normal request, for the host to compare.
__declspec(dllexport) const char* IsapiTestNormalPage() {
  return "<html><body><p>The first half of a normal page,</p><p>and its second half.</p></body></html>";
}
// The half page a request writes before it faults.
__declspec(dllexport) const char* IsapiTestBegunPage() { return "<html><body><p>Half a page, then"; }

__declspec(dllexport) int IsapiTestLine(const char* which) {
  if (std::strcmp(which, "av") == 0) return g_accessViolationLine;
  if (std::strcmp(which, "system") == 0) return g_systemLine;
  if (std::strcmp(which, "raise") == 0) return g_raiseLine;
  return g_throwLine;
}

__declspec(dllexport) void IsapiTestLogFolder(const char* folder) {
  if (cv::TCorvaneModuleOptionsEx* options = cv::RunningOptions()) options->SetLogFolder(folder);
}

// A fault outside any request that the program reports for a web page itself, as a
// thread of its own with its own catch would.
__declspec(dllexport) void IsapiTestFaultOutsideRequest() {
  try {
    WriteToNowhere(4);
  } catch (...) {
    cv::HandleExceptionObject(std::current_exception(), 0, cv::DisplayMode::WebPage);
  }
}

__declspec(dllexport) int IsapiTestKind() { return static_cast<int>(cv::WebKind()); }

__declspec(dllexport) BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = MAKELONG(HSE_VERSION_MINOR, HSE_VERSION_MAJOR);
  std::strcpy(version->lpszExtensionDesc, "Corvane ISAPI test");
  return TRUE;
}

// The DLL that is no extension has the same procedure under another name.
#ifdef ISAPI_TEST_NO_EXPORT
#define ISAPI_TEST_PROC NotAnExtensionProc
#else
#define ISAPI_TEST_PROC HttpExtensionProc
#endif
__declspec(dllexport) DWORD WINAPI ISAPI_TEST_PROC(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string scenario = QueryScenario(ecb);
  if (scenario == "av") {
    WriteToNowhere(1);
  } else if (scenario == "system") {
    return LengthOfNowhere() != 0 ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  } else if (scenario == "raise") {
    RaiseForeign();
  } else if (scenario == "gated_av") {
    WaitAtGate(ecb);
    WriteToNowhere(3);
  } else if (scenario == "throw") {
    ThrowNoRecord("<b>" + std::string(ecb->lpszPathInfo) + "</b>");
  } else if (scenario == "begun") {
    SendHeader(ecb, "200 OK", "Content-Type: text/html\r\n\r\n");
    Write(ecb, IsapiTestBegunPage());
    WriteToNowhere(2);
  } else if (scenario == "normal" || scenario == "gated") {
    const std::string page = IsapiTestNormalPage();
    const std::size_t half = page.find(",</p>") + 5;
    SendHeader(ecb, "200 OK",
               "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n");
    Write(ecb, page.substr(0, half));
    if (scenario == "gated") WaitAtGate(ecb);
    Write(ecb, page.substr(half));
  } else {
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_SUCCESS;
}
#undef ISAPI_TEST_PROC

__declspec(dllexport) BOOL WINAPI TerminateExtension(DWORD) { return TRUE; }

}  // extern "C"
