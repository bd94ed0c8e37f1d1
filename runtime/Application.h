// The application object of the toolkit: registers the window classes, runs the
// message loop and is the one place where exceptions of the GUI thread end up.
//
// HandleException and ShowException are virtual and defined out of line so that
// the reporting library can take them over, either by overriding or by patching
// their code; every exception that a dispatched message raises reaches
// HandleException while it is still the current exception (inside the catch
// block), so std::current_exception() and the C++ runtime's caught-exception
// stack describe it there.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

class Control;
class Form;

class Application {
 public:
  Application();
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The program's application object (the last one constructed and not yet
  // destroyed), or null.
  static Application* Instance() noexcept;

  HINSTANCE Handle() const noexcept { return instance_; }
  // Caption of the application's message boxes; the executable's name without
  // folder and extension until set.
  const std::string& Title() const noexcept { return title_; }
  void SetTitle(std::string Title) { title_ = std::move(Title); }

  Form* MainForm() const noexcept { return main_form_; }

  // Registers, once per name, a window class whose windows are driven by the
  // toolkit's window procedure (a Form). Throws EOSError when the system refuses.
  void RegisterWindowClass(const std::string& ClassName, HBRUSH Background);

  // Shows MainForm and runs the message loop until the main form is destroyed or
  // Terminate is called. The form's window ends the loop by posting WM_QUIT.
  void Run(Form& MainForm);
  // Takes and dispatches one waiting message; false when none was waiting.
  bool ProcessMessage();
  // Dispatches every waiting message.
  void ProcessMessages();
  void Terminate();
  bool Terminated() const noexcept { return terminated_; }

  // Called inside a catch block for every exception that a message raised.
  // Sender is the control whose message raised it, when known. By default an
  // EAbort is dropped and everything else goes to ShowException.
  virtual void HandleException(Control* Sender);
  // Tells the user about an exception: a message box with its message.
  virtual void ShowException(const std::exception& E);

 private:
  void Dispatch(MSG& Msg);

  HINSTANCE instance_;
  std::string title_;
  Form* main_form_ = nullptr;
  bool terminated_ = false;
  Application* previous_;
};

// Runs Fn; an exception from it goes to the application's HandleException, and
// nothing escapes (a window procedure must not unwind into the system's frames).
template <typename Fn>
void GuardMessage(Control* Sender, Fn&& fn) noexcept;

namespace runtime_detail {
void HandleCurrentException(Control* Sender) noexcept;
}

template <typename Fn>
void GuardMessage(Control* Sender, Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    runtime_detail::HandleCurrentException(Sender);
  }
}
