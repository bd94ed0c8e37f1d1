// The user's mail program: Simple MAPI loaded at run time, and the "mailto:" handler
// of the registry started as a process of its own.
#include <windows.h>
#include <mapi.h>

#include <cstring>
#include <memory>

#include "ExceptionLog/send/mail/MailClient.h"
#include "runtime/Exception.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// Reads a string value from a registry key; a null value name reads the key's default value. A
// missing key, a non-string type, a zero size or a failed read all give an empty string.
std::string RegistryDefault(HKEY root, const std::string& key, const char* value) {
  HKEY handle = nullptr;
  if (Advapi32().RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return std::string();
  std::string text;
  DWORD type = 0, size = 0;
  // The first query only asks for the size in bytes. The second query reads into a buffer of
  // exactly that size.
  if (Advapi32().RegQueryValueExA(handle, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::string buffer(size, '\0');
    if (Advapi32().RegQueryValueExA(handle, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
        ERROR_SUCCESS)
      text.assign(buffer.c_str());
  }
  Advapi32().RegCloseKey(handle);
  return text;
}

// The default value of Clients\Mail names the chosen mail client, and that client's subkey holds
// DLLPath. The result is empty if either value is missing.
std::string MapiLibraryPath(HKEY root) {
  const std::string client = RegistryDefault(root, "SOFTWARE\\Clients\\Mail", nullptr);
  if (client.empty()) return std::string();
  return RegistryDefault(root, "SOFTWARE\\Clients\\Mail\\" + client, "DLLPath");
}

// A name or address in its 257-byte buffer: at most 256 characters.
std::unique_ptr<char[]> MapiText(const std::string& text) {
  // The returned pointer owns the buffer, and MAPI reads it through a raw pointer. The owner must
  // therefore outlive the send call.
  auto buffer = std::make_unique<char[]>(257);
  std::memset(buffer.get(), 0, 257);
  std::memcpy(buffer.get(), text.data(), text.size() < 256 ? text.size() : 256);
  return buffer;
}

// Frees the loaded library on every way out of SendMailMAPI's try block, including early returns
// and exceptions.
struct TLibrary {
  HMODULE Handle = nullptr;
  ~TLibrary() {
    if (Handle != nullptr) ::FreeLibrary(Handle);
  }
};

template <typename T>
T Entry(HMODULE lib, const char* name) {
  // The FARPROC passes through void* to reach the requested function-pointer type.
  return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
}

}  // namespace

TMapiOutcome SendMailMAPI(const std::string& recipients, const std::string& subject, const std::string& body,
                          const std::vector<std::string>& attachmentList, const std::vector<std::string>& attachmentArray,
                          const TMailClientSettings& settings) {
  TSendFeedback& feedback = FeedbackOrSilent(settings.Feedback);
  TMailEnvironment& environment = EnvironmentOrSystem(settings.Environment);
  auto warn = [&feedback](const char* message) { feedback.Warning(eeEmailMAPIError, "MAPI", message); };
  try {
    // The subject is expanded and then flattened to one line, while the note keeps its line
    // breaks.
    const std::string mailSubject = SingleLine(environment.ExpandEnvironment(subject));
    std::string note = environment.ExpandEnvironment(body);
    const std::vector<std::string> list = SplitRecipients(recipients);

    TLibrary lib;
    std::string path = MapiLibraryPath(HKEY_CURRENT_USER);
    // The per-user mail client takes precedence over the machine-wide one. Its path may contain
    // environment variables, so it is expanded before loading.
    if (path.empty()) path = MapiLibraryPath(HKEY_LOCAL_MACHINE);
    path = environment.ExpandEnvironment(path);
    if (!path.empty()) lib.Handle = ::LoadLibraryA(path.c_str());
    // If no client is registered or its library fails to load, the system's mapi32.dll is tried
    // instead.
    if (lib.Handle == nullptr) lib.Handle = ::LoadLibraryA("mapi32.dll");
    if (lib.Handle == nullptr) {
      warn("Cannot open the MAPI dll.");
      return TMapiOutcome::Failed;
    }
    auto logon = Entry<LPMAPILOGON>(lib.Handle, "MAPILogon");
    auto logoff = Entry<LPMAPILOGOFF>(lib.Handle, "MAPILogoff");
    auto send = Entry<LPMAPISENDMAIL>(lib.Handle, "MAPISendMail");
    if (logon == nullptr || logoff == nullptr || send == nullptr) {
      warn("Cannot found the MAPI functions.");
      return TMapiOutcome::Failed;
    }
    const auto parent = reinterpret_cast<ULONG_PTR>(settings.ParentWindow);
    LHANDLE session = 0;
    // MAPI_LOGON_UI lets the mail program show its own logon dialog if it needs one.
    if (logon(parent, nullptr, nullptr, MAPI_LOGON_UI, 0, &session) != SUCCESS_SUCCESS) {
      warn("Cannot LogOn into the MAPI service.");
      return TMapiOutcome::Failed;
    }

    std::vector<std::string> fullPaths, names;
    // Files from attachmentArray come before those from attachmentList. Empty or missing names are
    // skipped without a warning.
    for (const auto* source : {&attachmentArray, &attachmentList}) {
      for (const std::string& file : *source) {
        if (file.empty() || !environment.FileExists(file)) continue;
        char full[MAX_PATH * 2] = {};
        const DWORD n = ::GetFullPathNameA(file.c_str(), sizeof full, full, nullptr);
        // If GetFullPathNameA fails or the full path does not fit, the name is used as given.
        fullPaths.push_back(n > 0 && n < sizeof full ? std::string(full, n) : file);
        names.push_back(DecoratedFileName(file, settings.Decoration));
      }
    }
    // files and recips hold pointers into fullPaths, names and texts, so those must stay unchanged
    // until send returns.
    std::vector<MapiFileDesc> files(fullPaths.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i] = MapiFileDesc{};
      // A position of -1 tells MAPI not to place the attachment inside the note text.
      files[i].nPosition = static_cast<ULONG>(-1);
      files[i].lpszPathName = fullPaths[i].data();
      files[i].lpszFileName = names[i].data();
    }
    // Each buffer is owned through a unique_ptr, so growing the vector moves only the owners.
    // Pointers taken from earlier entries stay valid.
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<MapiRecipDesc> recips(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      texts.push_back(MapiText(list[i]));
      // Each recipient's display name is the address as given, and its address gets the "SMTP:"
      // prefix.
      texts.push_back(MapiText("SMTP:" + list[i]));
      recips[i] = MapiRecipDesc{};
      recips[i].ulRecipClass = MAPI_TO;
      recips[i].lpszName = texts[texts.size() - 2].get();
      recips[i].lpszAddress = texts.back().get();
    }
    // The MAPI field is a non-const pointer, so it points at a modifiable copy.
    std::string subjectText = mailSubject;
    MapiMessage message{};
    message.lpszSubject = subjectText.data();
    message.lpszNoteText = note.data();
    message.nRecipCount = static_cast<ULONG>(recips.size());
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    message.nFileCount = static_cast<ULONG>(files.size());
    message.lpFiles = files.empty() ? nullptr : files.data();
    const ULONG result =
        send(session, parent, &message, MAPI_LOGON_UI | (settings.ComposeDialog ? MAPI_DIALOG : 0), 0);
    // The session is logged off whatever the send returned.
    logoff(session, parent, 0, 0);
    // A user abort counts as Cancelled and produces no warning.
    if (result == MAPI_USER_ABORT) return TMapiOutcome::Cancelled;
    if (result != SUCCESS_SUCCESS) {
      warn("Cannot send the MAPI message.");
      return TMapiOutcome::Failed;
    }
    return TMapiOutcome::Sent;
  } catch (...) {
    WarnCaughtException(feedback, eeEmailMAPIError, "MAPI");
  }
  return TMapiOutcome::Failed;
}

namespace {

// Carries the process id to match and receives the first visible top-level window found for it.
struct TTopWindowSearch {
  DWORD ProcessId;
  HWND Found;
};

BOOL CALLBACK FindProcessWindow(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<TTopWindowSearch*>(data);
  DWORD pid = 0;
  User32().GetWindowThreadProcessId(window, &pid);
  if (pid == search->ProcessId && User32().IsWindowVisible(window)) {
    search->Found = window;
    // Returning FALSE stops EnumWindows at the first match.
    return FALSE;
  }
  return TRUE;
}

std::string ErrorText(DWORD code) {
  const std::string text = ::SystemErrorText(code);
  return text.empty() ? "System error " + std::to_string(code) + "." : text;
}

}  // namespace

bool SendMailShell(const std::string& recipients, const std::string& subject, const std::string& body,
                   const std::string& reportText, const TMailClientSettings& settings) {
  TSendFeedback& feedback = FeedbackOrSilent(settings.Feedback);
  TMailEnvironment& environment = EnvironmentOrSystem(settings.Environment);
  try {
    const std::string link =
        BuildMailtoLink(recipients, environment.ExpandEnvironment(subject),
                        environment.ExpandEnvironment(body) + "\r\n\r\n\r\n" + reportText);
    const std::string command = MailtoCommandLine(
        environment.ExpandEnvironment(RegistryDefault(HKEY_CLASSES_ROOT, "mailto\\shell\\open\\command", nullptr)),
        link);
    // A command line that is too long is not attempted; it is reported as a file name out of
    // range.
    if (command.size() > kMaxCommandLine) {
      feedback.Warning(eeEmailShellError, "Shell", ErrorText(ERROR_FILENAME_EXCED_RANGE));
      return false;
    }
    // CreateProcessA may write into its command-line buffer, so it receives a modifiable copy.
    std::string line = command;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMAXIMIZED;
    PROCESS_INFORMATION process{};
    if (command.empty() || !::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE,
                                             CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                                             &startup, &process)) {
      // With no registered handler the command is empty, and this is reported as file not found.
      const DWORD code = command.empty() ? ERROR_FILE_NOT_FOUND : ::GetLastError();
      feedback.Warning(eeEmailShellError, "Shell", ErrorText(code));
      return false;
    }
    // Waits up to 10 s for the mail program to accept input, then 2 s more, before searching for
    // its window.
    User32().WaitForInputIdle(process.hProcess, 10000);
    ::Sleep(2000);
    TTopWindowSearch search{process.dwProcessId, nullptr};
    User32().EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&search));
    // The window is made topmost without being moved or resized.
    if (search.Found != nullptr)
      User32().SetWindowPos(search.Found, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    DWORD exitCode = 0;
    // Blocks until the mail program ends. Success only requires the wait and the exit-code read to
    // succeed; the exit code itself is not checked.
    const bool ended = ::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       ::GetExitCodeProcess(process.hProcess, &exitCode);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return ended;
  } catch (...) {
    WarnCaughtException(feedback, eeEmailShellError, "Shell");
  }
  return false;
}

}  // namespace cv
