// What another program needs to find the Format tester's window and its controls:
// the caption, the window class and the control ids.
#pragma once

inline constexpr const char* kForm1Caption = "Kalo - Format tester.";
inline constexpr const char* kForm1ClassName = "TForm1";

enum Form1ControlId : int {
  kIdButton1 = 1001,
  kIdLabel3 = 1002,
  kIdLabel2 = 1003,
  kIdLabel1 = 1004,
  kIdMemo1 = 1005,
  kIdMemo2 = 1006,
};
