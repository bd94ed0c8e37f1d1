#include "runtime/Application.h"

#include "runtime/Controls.h"
#include "runtime/Exception.h"
#include "runtime/SystemLibraries.h"

#include <set>

namespace {

Application* g_instance = nullptr;

std::string ModuleBaseName(HINSTANCE instance) {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(instance, path, MAX_PATH);
  std::string name(path, n);
  std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

std::set<std::string>& RegisteredClasses() {
  static std::set<std::string> classes;
  return classes;
}

}  // namespace

namespace runtime_detail {

void HandleCurrentException(Control* Sender) noexcept {
  try {
    if (Application* app = Application::Instance()) app->HandleException(Sender);
  } catch (...) {
    // The handler itself failed (a message box that could not be shown, a
    // replaced handler that threw): nothing is left to tell, and nothing may
    // unwind further.
  }
}

}  // namespace runtime_detail

Application::Application() : instance_(GetModuleHandleA(nullptr)), previous_(g_instance) {
  title_ = ModuleBaseName(instance_);
  g_instance = this;
}

Application::~Application() { g_instance = previous_; }

Application* Application::Instance() noexcept { return g_instance; }

void Application::RegisterWindowClass(const std::string& ClassName, HBRUSH Background) {
  if (RegisteredClasses().count(ClassName) != 0) return;
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = Control::FormWindowProc;
  wc.hInstance = instance_;
  wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
  wc.hCursor = User32().LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = Background;
  wc.lpszClassName = ClassName.c_str();
  if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    ThrowLastSystemError("Registering the window class " + ClassName);
  RegisteredClasses().insert(ClassName);
}

void Application::Dispatch(MSG& Msg) {
  // Keyboard navigation between the controls of the active form (Tab, arrows).
  HWND active = GetActiveWindow();
  if (active != nullptr && Control::FromHandle(active) != nullptr && IsDialogMessageA(active, &Msg)) return;
  User32().TranslateMessage(&Msg);
  User32().DispatchMessageA(&Msg);
}

bool Application::ProcessMessage() {
  MSG msg;
  if (!User32().PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    terminated_ = true;
    return true;
  }
  GuardMessage(Control::FromHandle(msg.hwnd), [&] { Dispatch(msg); });
  return true;
}

void Application::ProcessMessages() {
  while (ProcessMessage()) {
  }
}

void Application::Terminate() {
  if (!terminated_) User32().PostQuitMessage(0);
}

void Application::Run(Form& MainForm) {
  main_form_ = &MainForm;
  MainForm.Show();
  MSG msg;
  while (!terminated_) {
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      terminated_ = true;
      break;
    }
    // Window procedures of the toolkit catch what their handlers raise; this
    // guard catches what is left (a message hook, the dispatch itself).
    GuardMessage(Control::FromHandle(msg.hwnd), [&] { Dispatch(msg); });
  }
  main_form_ = nullptr;
}

void Application::HandleException(Control* Sender) {
  (void)Sender;
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const EAbort&) {
    // Never shown: it only ends the operation that raised it.
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    // Not an object of an exception class (a thrown int or text).
    ShowException(Exception("An exception of an unknown type was raised."));
  }
}

void Application::ShowException(const std::exception& E) {
  const std::string text = E.what();
  HWND owner = main_form_ != nullptr ? main_form_->Handle() : GetActiveWindow();
  User32().MessageBoxA(owner, text.c_str(), title_.c_str(), MB_OK | MB_ICONSTOP);
}
