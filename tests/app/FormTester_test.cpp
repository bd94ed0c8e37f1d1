// The Format tester end to end: the real Kalo.exe runs as a child process on the
// X display, this test presses its button through window messages, drives the
// system's print dialog like a user (chooses a CUPS queue, presses OK or Cancel)
// and reads the window back (WM_GETTEXT, window rectangles, screen pixels).
//
// The queues: CVTestLaser (the default; sample LaserJet driver, 13 papers),
// CVTestDeskjet (sample DeskJet driver, the same 13 papers), CVTestRaw (a raw
// queue; Wine gives it its generic paper list of 15, among them the ids 256 and
// 257) and CVTestNoPaper (a driver without paper sizes, made by the ctest
// fixture nopaper_queue.sh).
#include "app/Form1Ids.h"

#include <windows.h>
#include <commdlg.h>
#include <dlgs.h>

#include <gtest/gtest.h>

#include "tests/support/ScreenGrab.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 60000;  // the emulator is slow; a hang still ends

std::string WinPath(const std::string& unix_path) { return "Z:" + unix_path; }

std::string TextOf(HWND wnd) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutA(wnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kWaitMs, &len)) return "<no answer>";
  std::string text(len + 1, '\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutA(wnd, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, kWaitMs,
                      &got);
  text.resize(got);
  return text;
}

std::string ClassOf(HWND wnd) {
  char name[256] = {};
  GetClassNameA(wnd, name, sizeof name);
  return name;
}

// Lines of a memo's text: each line ends with CR LF.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

template <typename Pred>
bool WaitFor(Pred pred, DWORD ms = kWaitMs) {
  const DWORD start = GetTickCount();
  while (!pred()) {
    if (GetTickCount() - start > ms) return false;
    Sleep(50);
  }
  return true;
}

struct FindArgs {
  DWORD pid;
  std::string cls;
  std::string caption;  // empty: any
  HWND found = nullptr;
};

BOOL CALLBACK FindTopLevel(HWND wnd, LPARAM lp) {
  auto* a = reinterpret_cast<FindArgs*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(wnd, &pid);
  if (pid != a->pid || !IsWindowVisible(wnd)) return TRUE;
  if (!a->cls.empty() && ClassOf(wnd) != a->cls) return TRUE;
  if (!a->caption.empty() && TextOf(wnd) != a->caption) return TRUE;
  a->found = wnd;
  return FALSE;
}

// The 13 papers of the sample LaserJet and DeskJet drivers, in the driver's order.
const std::vector<std::string> kLaserNames = {
    "US Letter", "US Legal", "Executive", "Tabloid", "A3", "A4", "A5", "JIS B5", "Envelope B5", "Envelope #10",
    "Envelope C5", "Envelope DL", "Envelope Monarch"};
const std::vector<std::string> kLaserTags = {
    "<FORMAT=LETTER>", "<FORMAT=LEGAL>", "<FORMAT=EXECUTIVE>", "<FORMAT=TABLOID>", "<FORMAT=A3>",
    "<FORMAT=A4>", "<FORMAT=A5>", "<FORMAT=B5>", "<FORMAT=ENV_B5>", "<FORMAT=ENV_10>",
    "<FORMAT=ENV_C5>", "<FORMAT=ENV_DL>", "<FORMAT=ENV_MONARCH>"};
// Wine's generic paper list, which the raw queue gets: A0 and A1 have the ids 256
// (the user-defined size) and 257 (beyond the table), A2 is 66.
const std::vector<std::string> kRawNames = {
    "Letter", "Legal", "Executive", "A0", "A1", "A2", "A3", "A4", "A5", "B5 (JIS)", "Envelope B5",
    "Envelope #10", "Envelope C5", "Envelope DL", "Envelope Monarch"};
const std::vector<std::string> kRawTags = {
    "<FORMAT=LETTER>", "<FORMAT=LEGAL>", "<FORMAT=EXECUTIVE>", "<FORMAT=CUSTOM,xxx,yyy>",
    "*** Unsupported (257) ***", "<FORMAT=A2>", "<FORMAT=A3>", "<FORMAT=A4>", "<FORMAT=A5>", "<FORMAT=B5>",
    "<FORMAT=ENV_B5>", "<FORMAT=ENV_10>", "<FORMAT=ENV_C5>", "<FORMAT=ENV_DL>", "<FORMAT=ENV_MONARCH>"};

// A screen copy of a window's client area, as 0x00RRGGBB pixels.
using Shot = cvtest::TScreenGrab;

// The running Format tester.
class Kalo {
 public:
  explicit Kalo(const std::string& exe = KALO_EXE) {
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    std::string cmd = "\"" + WinPath(exe) + "\"";
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) {
      ADD_FAILURE() << "cannot start " << cmd << ": error " << GetLastError();
      return;
    }
    WaitForInputIdle(pi_.hProcess, kWaitMs);
    FindArgs a{pi_.dwProcessId, kForm1ClassName, kForm1Caption};
    WaitFor([&] {
      EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&a));
      return a.found != nullptr;
    });
    form_ = a.found;
    if (form_ == nullptr) ADD_FAILURE() << "the window \"" << kForm1Caption << "\" did not appear";
  }
  ~Kalo() {
    if (pi_.hProcess == nullptr) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
      if (form_ != nullptr) PostMessageA(form_, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(pi_.hProcess, kWaitMs) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    }
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }

  bool Started() const { return form_ != nullptr; }
  HWND Form() const { return form_; }
  HWND Item(int id) const { return GetDlgItem(form_, id); }
  std::string Text(int id) const { return TextOf(Item(id)); }
  bool LabelShown() const { return IsWindowVisible(Item(kIdLabel3)) != FALSE; }
  // Waits until the program has handled what was sent before.
  void Sync() const {
    DWORD_PTR r;
    SendMessageTimeoutA(form_, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &r);
  }

  // Presses "Choose a printer" and returns the print dialog that opens.
  HWND OpenPrintDialog() {
    PostMessageA(Item(kIdButton1), BM_CLICK, 0, 0);
    return WaitPrintDialog();
  }
  HWND WaitPrintDialog() {
    FindArgs a{pi_.dwProcessId, "#32770", ""};
    WaitFor([&] {
      a.found = nullptr;
      EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&a));
      return a.found != nullptr && GetDlgItem(a.found, cmb4) != nullptr;
    });
    return a.found;
  }
  // The dialog's controls are Unicode windows: their texts cross the process
  // boundary intact only through the W messages.
  static std::string SelectedPrinter(HWND dlg) {
    HWND combo = GetDlgItem(dlg, cmb4);
    LRESULT sel = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (sel < 0) return "<none>";
    wchar_t name[512] = {};
    SendMessageW(combo, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(name));
    std::string narrow;
    for (const wchar_t* p = name; *p != 0; ++p) narrow += *p < 128 ? static_cast<char>(*p) : '?';
    return narrow;
  }
  // Picks a printer in the dialog's printer box as a user does.
  static bool Select(HWND dlg, const std::string& printer) {
    HWND combo = GetDlgItem(dlg, cmb4);
    std::wstring wide(printer.begin(), printer.end());
    LRESULT i = SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                             reinterpret_cast<LPARAM>(wide.c_str()));
    if (i < 0) return false;
    SendMessageW(combo, CB_SETCURSEL, i, 0);
    SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(cmb4, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    return SelectedPrinter(dlg) == printer;
  }
  // Presses OK or Cancel and waits until the dialog is gone and the click handled.
  bool Press(HWND dlg, int button) {
    PostMessageA(GetDlgItem(dlg, button), BM_CLICK, 0, 0);
    bool gone = WaitFor([&] { return !IsWindow(dlg); });
    Sync();
    return gone;
  }
  // The whole choice: open the dialog, pick the printer, press OK.
  void Choose(const std::string& printer) {
    HWND dlg = OpenPrintDialog();
    ASSERT_NE(dlg, nullptr) << "no print dialog";
    ASSERT_TRUE(Select(dlg, printer)) << printer << " is not in the print dialog";
    ASSERT_TRUE(Press(dlg, IDOK));
  }
  DWORD ExitCode(DWORD wait_ms) const {
    WaitForSingleObject(pi_.hProcess, wait_ms);
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION pi_ = {};
  HWND form_ = nullptr;
};

RECT ChildRect(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string RectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
         std::to_string(r.bottom - r.top);
}

TEST(FormTester, OpensAsItsFormDescriptionSays) {
  Kalo kalo;
  ASSERT_TRUE(kalo.Started());
  HWND form = kalo.Form();
  EXPECT_EQ(TextOf(form), "Kalo - Format tester.");
  RECT wr;
  GetWindowRect(form, &wr);
  EXPECT_EQ(RectText(wr), "181,132 758x627");

  struct Expect {
    int id;
    const char* cls;
    const char* text;
    const char* rect;  // left,top and size; labels: size checked apart
    bool tab_stop;
  };
  const Expect controls[] = {
      {kIdButton1, "Button", "Choose a printer", "24,8 145x25", true},
      {kIdMemo1, "Edit", "", "112,72 289x505", true},
      {kIdMemo2, "Edit", "", "424,72 273x505", true},
      {kIdLabel3, "Static", "Label3", nullptr, false},
      {kIdLabel2, "Static", "Supported formats", nullptr, false},
      {kIdLabel1, "Static", "Lumetta", nullptr, false},
  };
  for (const Expect& e : controls) {
    SCOPED_TRACE(e.text);
    HWND c = kalo.Item(e.id);
    ASSERT_NE(c, nullptr);
    EXPECT_STRCASEEQ(ClassOf(c).c_str(), e.cls);
    EXPECT_EQ(TextOf(c), e.text);
    if (e.rect != nullptr) {
      EXPECT_EQ(RectText(ChildRect(c)), e.rect);
    }
    EXPECT_EQ((GetWindowLongA(c, GWL_STYLE) & WS_TABSTOP) != 0, e.tab_stop);
  }
  // Labels keep their top-left corner and take the size of their text.
  EXPECT_EQ(ChildRect(kalo.Item(kIdLabel3)).left, 176);
  EXPECT_EQ(ChildRect(kalo.Item(kIdLabel3)).top, 8);
  EXPECT_EQ(ChildRect(kalo.Item(kIdLabel2)).left, 104);
  EXPECT_EQ(ChildRect(kalo.Item(kIdLabel2)).top, 40);
  EXPECT_EQ(ChildRect(kalo.Item(kIdLabel1)).left, 424);
  EXPECT_EQ(ChildRect(kalo.Item(kIdLabel1)).top, 48);
  // "Label3" in Tahoma 19 px bold is 63 x 23 pixels, as the form was designed.
  // (Wine's Tahoma is a pixel wider here and there than the one it was designed with.)
  RECT l3 = ChildRect(kalo.Item(kIdLabel3));
  EXPECT_NEAR(l3.right - l3.left, 63, 3);
  EXPECT_EQ(l3.bottom - l3.top, 23);

  EXPECT_FALSE(kalo.LabelShown()) << "Label3 is hidden until a printer is chosen";
  for (int id : {kIdMemo1, kIdMemo2}) {
    LONG style = GetWindowLongA(kalo.Item(id), GWL_STYLE);
    EXPECT_TRUE(style & ES_MULTILINE);
    EXPECT_TRUE(style & WS_VSCROLL);
    EXPECT_FALSE(style & ES_READONLY) << "the user may edit the lists";
  }

  // Tab order: Button1, Memo1, Memo2, and round again.
  GUITHREADINFO gti = {};
  gti.cbSize = sizeof gti;
  DWORD tid = GetWindowThreadProcessId(form, nullptr);
  auto focus = [&] {
    GetGUIThreadInfo(tid, &gti);
    return GetDlgCtrlID(gti.hwndFocus);
  };
  kalo.Sync();
  // Activation reaches the new window asynchronously under the X server.
  WaitFor([&] { return focus() == kIdButton1; }, 10000);
  EXPECT_EQ(focus(), kIdButton1);
  for (int expected : {kIdMemo1, kIdMemo2, kIdButton1}) {
    HWND from = gti.hwndFocus;
    PostMessageA(from, WM_KEYDOWN, VK_TAB, 0x000F0001);
    PostMessageA(from, WM_KEYUP, VK_TAB, 0xC00F0001);
    // Posted keys are handled after any sent message: wait for the focus to move.
    WaitFor([&] { return focus() == expected; }, 10000);
    EXPECT_EQ(focus(), expected);
  }

  // Enter on the focused button presses it: the print dialog opens.
  PostMessageA(kalo.Item(kIdButton1), WM_KEYDOWN, VK_RETURN, 0x001C0001);
  PostMessageA(kalo.Item(kIdButton1), WM_KEYUP, VK_RETURN, 0xC01C0001);
  HWND dlg = kalo.WaitPrintDialog();
  ASSERT_NE(dlg, nullptr) << "Enter did not press the button";
  ASSERT_TRUE(kalo.Press(dlg, IDCANCEL));
  EXPECT_FALSE(kalo.LabelShown());
}

TEST(FormTester, ListsThePapersOfTheChosenPrinter) {
  Kalo kalo;
  ASSERT_TRUE(kalo.Started());

  // Cancel before any choice: nothing changes.
  HWND dlg = kalo.OpenPrintDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(Kalo::SelectedPrinter(dlg), "CVTestLaser") << "the dialog opens on the default printer";
  ASSERT_TRUE(kalo.Press(dlg, IDCANCEL));
  EXPECT_FALSE(kalo.LabelShown());
  EXPECT_EQ(kalo.Text(kIdLabel3), "Label3");
  EXPECT_EQ(kalo.Text(kIdMemo1), "");
  EXPECT_EQ(kalo.Text(kIdMemo2), "");

  // The laser printer: its 13 papers and their tags, its name above the lists.
  kalo.Choose("CVTestLaser");
  EXPECT_TRUE(kalo.LabelShown());
  EXPECT_EQ(kalo.Text(kIdLabel3), "CVTestLaser");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kLaserNames));
  EXPECT_EQ(kalo.Text(kIdMemo2), Lines(kLaserTags));
  RECT l3 = ChildRect(kalo.Item(kIdLabel3));
  EXPECT_GT(l3.right - l3.left, 63) << "Label3 grows to the printer's name";

  // A look at the window: saved for people, and its colours checked here.
  {
    SetWindowPos(kalo.Form(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(kalo.Form(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    kalo.Sync();
    cvtest::WaitPainted(kalo.Form());
    Shot shot = cvtest::GrabClient(kalo.Form());
    SetWindowPos(kalo.Form(), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    const std::string dir = std::string(CV_BUILD_DIR) + "/artifacts";
    CreateDirectoryA(WinPath(dir).c_str(), nullptr);
    EXPECT_TRUE(shot.SaveBmp(WinPath(dir + "/format_tester.bmp")));
    ASSERT_GT(shot.W, 700);
    EXPECT_EQ(shot.At(4, 4), GetSysColor(COLOR_BTNFACE)) << "the form's background";
    EXPECT_TRUE(shot.Has(ChildRect(kalo.Item(kIdLabel3)), RGB(0, 0, 160))) << "Label3's background";
    EXPECT_TRUE(shot.Has(ChildRect(kalo.Item(kIdLabel3)), RGB(128, 255, 255))) << "Label3's text";
    EXPECT_TRUE(shot.Has(ChildRect(kalo.Item(kIdButton1)), RGB(128, 0, 128))) << "Button1's text";
    EXPECT_TRUE(shot.Has(ChildRect(kalo.Item(kIdMemo1)), RGB(0, 0, 128))) << "Memo1's text";
    EXPECT_TRUE(shot.Has(ChildRect(kalo.Item(kIdMemo2)), RGB(0, 128, 64))) << "Memo2's text";
    EXPECT_TRUE(shot.Has(ChildRect(kalo.Item(kIdLabel2)), GetSysColor(COLOR_WINDOWTEXT))) << "Label2's text";
  }

  // Cancel after a choice: the lists and the name stay.
  dlg = kalo.OpenPrintDialog();
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(Kalo::Select(dlg, "CVTestRaw"));
  ASSERT_TRUE(kalo.Press(dlg, IDCANCEL));
  EXPECT_EQ(kalo.Text(kIdLabel3), "CVTestLaser");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kLaserNames));
  EXPECT_EQ(kalo.Text(kIdMemo2), Lines(kLaserTags));

  // A second printer replaces both lists; its user-defined size and its id beyond
  // the table have their own lines.
  kalo.Choose("CVTestRaw");
  EXPECT_EQ(kalo.Text(kIdLabel3), "CVTestRaw");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kRawNames));
  EXPECT_EQ(kalo.Text(kIdMemo2), Lines(kRawTags));

  // Each time the dialog opens on the default printer again, not on the last choice.
  dlg = kalo.OpenPrintDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(Kalo::SelectedPrinter(dlg), "CVTestLaser");
  ASSERT_TRUE(Kalo::Select(dlg, "CVTestDeskjet"));
  ASSERT_TRUE(kalo.Press(dlg, IDOK));
  EXPECT_EQ(kalo.Text(kIdLabel3), "CVTestDeskjet");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kLaserNames)) << "replaced, not appended";
  EXPECT_EQ(kalo.Text(kIdMemo2), Lines(kLaserTags));

  // A printer whose driver lists no papers: its name, and the lists as they were.
  kalo.Choose("CVTestNoPaper");
  EXPECT_EQ(kalo.Text(kIdLabel3), "CVTestNoPaper");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kLaserNames));
  EXPECT_EQ(kalo.Text(kIdMemo2), Lines(kLaserTags));

  // Closing the window ends the program normally.
  PostMessageA(kalo.Form(), WM_CLOSE, 0, 0);
  EXPECT_EQ(kalo.ExitCode(kWaitMs), 0u);
}

// The Format tester built with leak tracking on (every free checked, no dialog): the
// whole listing and the close leave no report in its log.
TEST(FormTester, WithLeakTrackingListingAndClosingLeaveNoLeak) {
  const std::string exe = KALO_LEAKS_EXE;
  const std::string log = WinPath(exe.substr(0, exe.rfind('.')) + ".cvf");
  DeleteFileA(log.c_str());
  Kalo kalo(exe);
  ASSERT_TRUE(kalo.Started());
  kalo.Choose("CVTestLaser");
  EXPECT_EQ(kalo.Text(kIdLabel3), "CVTestLaser");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kLaserNames));
  EXPECT_EQ(kalo.Text(kIdMemo2), Lines(kLaserTags));
  kalo.Choose("CVTestRaw");
  EXPECT_EQ(kalo.Text(kIdMemo1), Lines(kRawNames));
  PostMessageA(kalo.Form(), WM_CLOSE, 0, 0);
  EXPECT_EQ(kalo.ExitCode(kWaitMs), 0u);
  FILE* f = std::fopen(log.c_str(), "rb");
  const bool logged = f != nullptr;
  std::string text;
  if (f != nullptr) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  EXPECT_FALSE(logged) << "a report was logged:\n" << text;
}

}  // namespace
