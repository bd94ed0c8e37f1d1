// The Format tester: one window, and the message loop until it closes.
#include "app/Form1.h"
#include "runtime/Application.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  Application app;
  bool ran = false;
  // A form that cannot be made is reported like any other exception of the
  // program, and the process ends with exit code 1.
  GuardMessage(nullptr, [&] {
    TForm1 form;
    Form1 = &form;
    app.Run(form);
    Form1 = nullptr;
    ran = true;
  });
  Form1 = nullptr;
  return ran ? 0 : 1;
}
