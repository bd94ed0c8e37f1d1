// A Simple MAPI provider for the mail-client tests: it records each call in the file
// named by CV_MAPI_RECORD and answers MAPILogon with CV_MAPI_LOGON_RESULT and
// MAPISendMail with CV_MAPI_SEND_RESULT (0 when unset). Exported undecorated, as a
// mail client's library exports them.
#include <windows.h>
#include <mapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Gives the empty string both when the variable is unset and when it does not fit in 1024 bytes,
// since GetEnvironmentVariableA then returns the size it needs.
std::string Var(const char* name) {
  char value[1024] = {};
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// Opens in append mode on each call, so Logon, SendMail and Logoff lines collect in call order;
// with no file name or a failed open the call is not recorded.
void Record(const std::string& line) {
  const std::string file = Var("CV_MAPI_RECORD");
  if (file.empty()) return;
  if (FILE* f = std::fopen(file.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// An unset variable gives strtoul an empty string, so the result is 0, which is SUCCESS_SUCCESS.
ULONG Result(const char* name) { return static_cast<ULONG>(std::strtoul(Var(name).c_str(), nullptr, 10)); }

// Null pointers are written as "<null>" so they can be told apart from empty strings.
std::string Text(const char* s) { return s != nullptr ? s : "<null>"; }

}  // namespace

extern "C" {

__declspec(dllexport) ULONG WINAPI MAPILogon(ULONG_PTR ui, LPSTR profile, LPSTR password, FLAGS flags, ULONG,
                                             LPLHANDLE session) {
  Record("Logon ui=" + std::to_string(ui) + " profile=" + Text(profile) + " password=" + Text(password) +
         " flags=" + std::to_string(flags));
  *session = 0x1234;
  return Result("CV_MAPI_LOGON_RESULT");
}

__declspec(dllexport) ULONG WINAPI MAPILogoff(LHANDLE session, ULONG_PTR ui, FLAGS, ULONG) {
  Record("Logoff session=" + std::to_string(session) + " ui=" + std::to_string(ui));
  return SUCCESS_SUCCESS;
}

// Each recipient is recorded as class:name|address; followed by each file as position:path|name;.
__declspec(dllexport) ULONG WINAPI MAPISendMail(LHANDLE session, ULONG_PTR ui, lpMapiMessage message, FLAGS flags,
                                                ULONG) {
  std::string line = "SendMail session=" + std::to_string(session) + " ui=" + std::to_string(ui) +
                     " flags=" + std::to_string(flags) + " subject=" + Text(message->lpszSubject) +
                     " note=" + Text(message->lpszNoteText) + " recips=";
  for (ULONG i = 0; i < message->nRecipCount; ++i)
    line += std::to_string(message->lpRecips[i].ulRecipClass) + ":" + Text(message->lpRecips[i].lpszName) + "|" +
            Text(message->lpRecips[i].lpszAddress) + ";";
  line += " files=";
  if (message->lpFiles == nullptr) line += "none";
  // nPosition is cast to long, so 0xFFFFFFFF is recorded as -1 on Windows; a null lpFiles gives
  // "none" and skips the loop whatever nFileCount says.
  for (ULONG i = 0; i < message->nFileCount && message->lpFiles != nullptr; ++i)
    line += std::to_string(static_cast<long>(message->lpFiles[i].nPosition)) + ":" +
            Text(message->lpFiles[i].lpszPathName) + "|" + Text(message->lpFiles[i].lpszFileName) + ";";
  Record(line);
  // The result comes from CV_MAPI_SEND_RESULT, so a test can make the send fail with any MAPI
  // code.
  return Result("CV_MAPI_SEND_RESULT");
}

}  // extern "C"
