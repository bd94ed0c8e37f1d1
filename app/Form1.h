// The Format tester's window.
#pragma once

#include "runtime/Controls.h"
#include "runtime/Dialogs.h"

class TForm1 : public Form {
 public:
  TForm1();

  Button Button1;
  Label Label3;
  Label Label2;
  Label Label1;
  Memo Memo1;
  Memo Memo2;
  PrintDialog PrintDialog1;

  // Lets the user choose a printer and lists its papers and their Lumetta tags.
  void Button1Click(Control* Sender);
};

extern TForm1* Form1;
