// The toolkit's wrapper of the system's print dialog.
#pragma once

#include <windows.h>

class PrintDialog {
 public:
  // Runs the common print dialog, opened on the printer object's current printer.
  // On OK the chosen printer becomes the current printer and the result is true;
  // Cancel gives false. A dialog that fails raises EPrinter with the dialog's
  // error code: a failure is not the user's cancel.
  bool Execute(HWND Owner);
};
