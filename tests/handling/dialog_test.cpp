// The exception dialogs in a real program: the test host (corvane_host_detailed and
// corvane_host_dialog) faults in a click handler and this driver finds the dialog on
// the X display, reads its window tree and pixels, clicks and types, saves each
// dialog as <build>/artifacts/dialog_<name>.bmp, and checks what the host then did.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include "tests/support/ScreenGrab.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using namespace host_run;

// One control as read from the host process. Rect is converted to the dialog's client coordinates,
// so positions can be compared with fixed numbers wherever the window lies on the screen.
struct TControl {
  HWND Wnd = nullptr;
  std::string Class, Text;
  bool Visible = false, Enabled = false;
  RECT Rect{};  // in the dialog's client coordinates
};

// Reads the window class into a 64-character buffer. Longer names are cut short. "#32770", the
// system dialog class, is what WaitDialog compares against.
std::string ClassOf(HWND w) {
  char name[64] = {};
  GetClassNameA(w, name, sizeof name);
  return name;
}

// The buffer is zero-filled, so if the host is hung or the 5 s send times out, the result is an
// empty string and not leftover bytes. WM_GETTEXT copies at most 4095 characters plus the
// terminator, so longer texts (such as a rich edit page) come back truncated.
std::string TextOf(HWND w) {
  char text[4096] = {};
  // Another process's window: WM_GETTEXT crosses, GetWindowText would not for controls.
  SendMessageTimeoutA(w, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000, nullptr);
  return text;
}

// The running host and its dialog.
class THost {
 public:
  // Empties the run folder first, so that events, the log and archives from an earlier run are
  // never read as this run's. The variables are set only around CreateProcessA because the child
  // takes a copy of this process's environment when it is created. Removing them afterwards keeps
  // later hosts in the same test binary from seeing them.
  THost(const std::string& kind, const std::string& scenario, const std::map<std::string, std::string>& env,
        const std::string& name)
      : folder_(RunFolder(kind, name)) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    std::filesystem::create_directories(folder_, ec);
    for (const auto& [k, v] : env) SetEnvironmentVariableA(k.c_str(), v.c_str());
    exe_ = WindowsPath(std::string(CV_HOST_DIR) + "/corvane_host_" + kind + ".exe");
    std::string commandLine = "\"" + exe_ + "\" " + scenario + " \"" + folder_ + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    // CreateProcessA may write into the command line, so it gets the string's own writable buffer.
    // If the launch fails, started_ stays false, and the destructor then skips the handles.
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
    for (const auto& [k, v] : env) SetEnvironmentVariableA(k.c_str(), nullptr);
  }
  // A host still running when the test ends (for example, after a failed ASSERT) is killed with
  // code 99, so its dialog does not stay on the display and get found by the next test.
  ~THost() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }

  // The host's visible top-level dialog whose caption is caption, within the time.
  HWND WaitDialog(const std::string& caption = "Error occurred", DWORD ms = 90000) {
    // The search state, passed through the LPARAM of EnumWindows, because the callback must be a
    // plain function and cannot capture.
    struct Find {
      DWORD Pid;
      std::string Caption;
      HWND Found = nullptr;
    } find{pi_.dwProcessId, caption};
    struct Visit {
      // A static member of a local struct serves as the WNDENUMPROC, since a capturing lambda
      // cannot be converted to one.
      static BOOL CALLBACK One(HWND w, LPARAM p) {
        auto* f = reinterpret_cast<Find*>(p);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        // Matches windows of the host's process only, visible ones only, of the dialog class only,
        // and with the exact caption. The caption is read by message because the window belongs to
        // another process.
        if (pid == f->Pid && IsWindowVisible(w) && ClassOf(w) == "#32770" && TextOf(w) == f->Caption) {
          f->Found = w;
          // Returning FALSE stops EnumWindows at the first match, so if two dialogs share the
          // caption, the first one enumerated wins.
          return FALSE;
        }
        return TRUE;
      }
    };
    // Polls every 100 ms. The wait on the process handle both paces the loop and ends it early
    // with nullptr when the host has exited without showing the dialog. The time spent enumerating
    // is not counted, so ms is a lower bound on the real wait.
    for (DWORD waited = 0; waited < ms; waited += 100) {
      EnumWindows(&Visit::One, reinterpret_cast<LPARAM>(&find));
      if (find.Found != nullptr) {
        cvtest::WaitPainted(find.Found);  // painted before it is read
        return find.Found;
      }
      if (WaitForSingleObject(pi_.hProcess, 100) == WAIT_OBJECT_0) return nullptr;
    }
    return nullptr;
  }

  DWORD WaitExit(DWORD ms = 60000) {
    // Returns 99 on time-out, the same code the destructor uses when it terminates the host, so
    // tests expecting 0 or 1 fail instead of hanging.
    if (WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return 99;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }
  // The lines the host wrote about its handling, such as "choices|…", "terminate|…" and "ended".
  std::vector<std::string> Events() const { return ReadLines(folder_ + "\\events.txt"); }
  std::string Log() const { return ReadText(folder_ + "\\corvane_host_detailed.cvf"); }
  // A visible top-level dialog of the host other than `other`, within the time.
  HWND WaitOtherDialog(HWND other, const std::string& caption, DWORD ms = 30000) {
    for (DWORD waited = 0; waited < ms; waited += 200) {
      HWND w = WaitDialog(caption, 200);
      if (w != nullptr && w != other) return w;
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0) return nullptr;
    }
    return nullptr;
  }
  bool Started() const { return started_; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_, exe_;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

// Every descendant window of the dialog by id (the last one wins for shared ids, so
// the pages' 102 and 103 are those of the open page).
std::map<int, TControl> Tree(HWND dialog) {
  // The dialog handle is carried along so each control's rectangle can be mapped into its client
  // area. Out collects the controls keyed by control id.
  struct Walk {
    HWND Dialog;
    std::map<int, TControl> Out;
  } walk{dialog, {}};
  struct Visit {
    // EnumChildWindows visits every descendant, not only direct children, so controls inside the
    // tab pages are included. The map assignment makes a later window overwrite an earlier one
    // with the same id.
    static BOOL CALLBACK One(HWND w, LPARAM p) {
        auto* walk = reinterpret_cast<Walk*>(p);
        TControl c;
        c.Wnd = w;
        c.Class = ClassOf(w);
        c.Text = TextOf(w);
        c.Visible = IsWindowVisible(w) != FALSE;
        c.Enabled = IsWindowEnabled(w) != FALSE;
        GetWindowRect(w, &c.Rect);
        // GetWindowRect gives screen coordinates. Mapping from the desktop (nullptr) treats the
        // RECT as its two corner POINTs and turns both into dialog client coordinates.
        MapWindowPoints(nullptr, walk->Dialog, reinterpret_cast<POINT*>(&c.Rect), 2);
        walk->Out[GetDlgCtrlID(w)] = c;
        return TRUE;
    }
  };
  EnumChildWindows(dialog, &Visit::One, reinterpret_cast<LPARAM>(&walk));
  return walk.Out;
}

using TShot = cvtest::TScreenGrab;

// A screen copy of the whole window, saved as <build>/artifacts/dialog_<name>.bmp.
TShot Capture(HWND wnd, const std::string& name) {
  // The grab covers the whole window, frame and caption included, which is why the pixel checks
  // add the client origin's offset. create_directories without an error code throws if the folder
  // cannot be made.
  const TShot s = cvtest::GrabWindow(wnd);
  const std::string dir = std::string(CV_BUILD_DIR) + "/artifacts";
  std::filesystem::create_directories(dir);
  s.SaveBmp(WindowsPath(dir + "/dialog_" + name + ".bmp"));
  return s;
}

// Clicks a button of another process and waits for what should follow.
template <typename Done>
bool ClickAndAwait(HWND button, Done done, DWORD ms = 10000) {
  // The click is posted, not sent, so this thread is never blocked while the host's button handler
  // runs a modal loop or ends the dialog. `done` is then polled every 50 ms and returns false if
  // it never held within ms.
  PostMessageA(button, BM_CLICK, 0, 0);
  for (DWORD waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    Sleep(50);
  }
  return false;
}

std::string TrimCopy(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A box in the indeterminate state counts as unchecked.
bool Checked(HWND box) { return SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Whether the list view's thread has handled every message posted to it before this
// call, and what those posted in turn: a marker (the list's hover time, which nothing
// here uses) is posted behind them, twice, and each must come back within the time.
bool MessagesHandled(HWND list, DWORD ms = 10000) {
  // The original hover time is saved so the list is left as it was found.
  const LRESULT original = SendMessageA(list, LVM_GETHOVERTIME, 0, 0);
  bool handled = true;
  for (LPARAM marker : {LPARAM{4321}, LPARAM{4322}}) {
    // A posted message is queued behind those posted earlier. LVM_GETHOVERTIME is sent, and sent
    // messages are handled ahead of the queue, so it returns the marker only once everything
    // posted before the marker has been dispatched. The second marker also covers messages that
    // the first batch posted in turn.
    PostMessageA(list, LVM_SETHOVERTIME, 0, marker);
    bool seen = false;
    for (DWORD waited = 0; waited < ms && !seen; waited += 10) {
      seen = SendMessageA(list, LVM_GETHOVERTIME, 0, 0) == marker;
      if (!seen) Sleep(10);
    }
    handled = handled && seen;
  }
  // Restores the hover time, so the markers leave no trace in the list's behaviour.
  SendMessageA(list, LVM_SETHOVERTIME, 0, original);
  return handled;
}

// The library's settings file in the Windows folder. Tests delete it before and after so that a
// saved e-mail, window state or column widths from one test cannot change another.
std::string SettingsPath() {
  char folder[MAX_PATH] = {};
  GetWindowsDirectoryA(folder, MAX_PATH);
  return std::string(folder) + "\\Corvane.ini";
}

// ---------------------------------------------------------------- the tests

TEST(DetailedDialog, CollapsedThenExpandedThenChoicesReachTheHandling) {
  // Without this, a WindowsState kept by an earlier run could open the dialog already expanded.
  std::remove(SettingsPath().c_str());
  THost host("detailed", "dialog_fault", {}, "dialog_fault");
  ASSERT_TRUE(host.Started());
  HWND dialog = host.WaitDialog();
  ASSERT_NE(dialog, nullptr) << "no dialog";
  auto tree = Tree(dialog);
  EXPECT_EQ(tree[2].Text, "&OK");
  EXPECT_TRUE(tree[2].Visible);
  EXPECT_EQ(tree[4].Text, "&Details >>");
  // Control ids as these tests use them: 2 OK, 3 terminate, 4 Details, 5 custom, 101 the message,
  // 1000 the tabs, 3000 the send box, 4000 the screenshot box, 5000 Copy to Clipboard.
  EXPECT_FALSE(tree[3].Visible) << "terminate only past TerminateAfterErrors";
  EXPECT_FALSE(tree[5].Visible) << "no custom button without DialogOptions bit 9";
  EXPECT_FALSE(tree[1000].Visible) << "collapsed: no tabs";
  EXPECT_FALSE(tree[2000].Visible);
  EXPECT_NE(tree[101].Text.find("Access violation"), std::string::npos) << tree[101].Text;
  EXPECT_EQ(tree[3000].Text, "&Send this error via Internet");
  EXPECT_TRUE(tree[3000].Visible);
  EXPECT_TRUE(Checked(tree[3000].Wnd)) << "SendChosen and DialogOptions bit 0";
  EXPECT_TRUE(tree[4000].Visible);
  EXPECT_TRUE(tree[4000].Enabled);
  EXPECT_EQ(tree[5000].Text, "&Copy to Clipboard");
  EXPECT_TRUE(tree[5000].Visible);
  // The band is inside the window, below the buttons.
  RECT client{};
  GetClientRect(dialog, &client);
  EXPECT_GE(tree[3000].Rect.top, tree[2].Rect.bottom);
  EXPECT_LE(tree[4000].Rect.bottom, client.bottom);
  EXPECT_GE(tree[2].Rect.top, tree[101].Rect.bottom) << "buttons below the message";
  RECT outer{};
  GetWindowRect(dialog, &outer);
  EXPECT_GE(outer.right - outer.left, 340);
  const TShot collapsed = Capture(dialog, "collapsed");
  // The error picture at (8, 8) of the client area: red.
  POINT origin{0, 0};
  ClientToScreen(dialog, &origin);
  // The client origin's offset inside the whole-window grab. The 32×32 square at client (8, 8)
  // must hold more than 100 pixels of the exact red.
  const int ox = origin.x - outer.left, oy = origin.y - outer.top;
  EXPECT_GT(collapsed.Count(RECT{ox + 8, oy + 8, ox + 40, oy + 40}, RGB(204, 0, 0)), 100) << "the error picture";

  // Details: the expanded window, 745 wide and 468 high plus the band of 34.
  ASSERT_TRUE(ClickAndAwait(tree[4].Wnd, [&] { return IsWindowVisible(GetDlgItem(dialog, 1000)) != FALSE; }));
  cvtest::WaitPainted(dialog);
  GetWindowRect(dialog, &outer);
  EXPECT_EQ(outer.right - outer.left, 745);
  // The expected height is 502: the 468 of the expanded dialog plus the 34 of the band.
  EXPECT_EQ(outer.bottom - outer.top, 468 + 34);
  tree = Tree(dialog);
  EXPECT_EQ(tree[4].Text, "<< &Details");
  EXPECT_EQ(SendMessageA(tree[1000].Wnd, TCM_GETITEMCOUNT, 0, 0), 6) << "LogOptions 0x30: six pages";
  EXPECT_EQ(tree[102].Text, "General Information");
  EXPECT_EQ(ClassOf(tree[103].Wnd), "RICHEDIT");
  const std::string general = TextOf(tree[103].Wnd);
  EXPECT_NE(general.find("Access violation"), std::string::npos);
  EXPECT_NE(general.find("2.5 Type"), std::string::npos);
  const TShot expanded = Capture(dialog, "expanded");
  (void)expanded;

  // Untick sending: the screenshot box goes off; OK ends the dialog.
  ASSERT_TRUE(ClickAndAwait(tree[3000].Wnd, [&] { return !IsWindowEnabled(tree[4000].Wnd); }));
  ASSERT_TRUE(ClickAndAwait(tree[2].Wnd, [&] { return !IsWindow(dialog); }));
  EXPECT_EQ(host.WaitExit(), 0u);
  const auto events = host.Events();
  // The first field follows the send box: 0 here because it was unticked, and 1 in the Escape and
  // keyboard tests where sending stays ticked.
  EXPECT_EQ(Starting(events, "choices|"), std::vector<std::string>{"choices|0|1|0|0"});
  EXPECT_EQ(Starting(events, "ended").size(), 1u);
  // Closed expanded: its place and the state are kept.
  const std::string ini = ReadText(SettingsPath());
  // The dialog was closed while expanded, so the settings file must record that state.
  EXPECT_NE(ini.find("WindowsState=1"), std::string::npos) << ini;
  std::remove(SettingsPath().c_str());
}

// The screenshot box decides whether the sent report carries the screenshot: the
// failed send keeps its archive beside the log (BehaviourOptions bit 5) to be read.
TEST(DetailedDialog, AnUntickedScreenshotBoxLeavesTheScreenshotOut) {
  // Runs ticked, then unticked. BehaviourOptions 32 (bit 5) keeps the failed send's archive beside
  // the log, so the zip can be read.
  for (const bool untick : {false, true}) {
    SCOPED_TRACE(untick ? "unticked" : "ticked");
    THost host("detailed", "dialog_fault", {{"CV_DIALOG_BEHAVIOUROPTIONS", "32"}},
               untick ? "screenshot_unticked" : "screenshot_ticked");
    ASSERT_TRUE(host.Started());
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr) << "no dialog";
    auto tree = Tree(dialog);
    ASSERT_TRUE(Checked(tree[3000].Wnd) && Checked(tree[4000].Wnd)) << "both ticked at the start";
    if (untick) {
      ASSERT_TRUE(ClickAndAwait(tree[4000].Wnd, [&] { return !Checked(tree[4000].Wnd); }));
    }
    ASSERT_TRUE(ClickAndAwait(tree[2].Wnd, [&] { return !IsWindow(dialog); }));
    EXPECT_EQ(host.WaitExit(), 0u);
    const std::string archive = ReadText(host.Folder() + "\\BugReport.zip");
    ASSERT_FALSE(archive.empty()) << "the failed send's archive is kept";
    // File names in a zip are stored uncompressed in its headers, so counting the raw bytes shows
    // whether the screenshot went in.
    EXPECT_EQ(Count(archive, "Screenshot.png") != 0, !untick);
    EXPECT_NE(Count(archive, "corvane_host_detailed.cvf"), 0u);
  }
}

// One option set and what it must produce: which controls are visible, the tab count, and the tab
// selected at the start.
struct TOptionsCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool send, screenshot, copy, terminate, custom, details, expanded;
  int tabs, selectedTab;
};

TEST(DetailedDialog, ControlsFollowTheOptions) {
  // With LogOptions 0 and start page 3, the expected result is two tabs with the first selected.
  // With LogOptions 0x20 and start page 4, it is four tabs with index 2, "Assembler Information",
  // selected.
  const TOptionsCase cases[] = {
      {"no_channel", {{"CV_DIALOG_EMAILSENDMODE", "0"}}, false, false, true, false, false, true, false, 6, 0},
      {"two_pages_start_3",
       {{"CV_DIALOG_LOGOPTIONS", "0"}, {"CV_DIALOG_DETAILSSTARTPAGE", "3"}, {"CV_DIALOG_DIALOGOPTIONS", "0x39F"}},
       true, true, true, false, true, true, true, 2, 0},
      {"assembler_third",
       {{"CV_DIALOG_LOGOPTIONS", "0x20"}, {"CV_DIALOG_DETAILSSTARTPAGE", "4"}, {"CV_DIALOG_DIALOGOPTIONS", "0x011"},
        {"CV_DIALOG_TERMINATEAFTERERRORS", "0"}},
       false, false, false, true, false, false, true, 4, 2},
  };
  for (const TOptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each case so a window state kept by the previous case does not change this one's
    // expanded look.
    std::remove(SettingsPath().c_str());
    THost host("detailed", "dialog_fault", c.env, std::string("dialog_") + c.name);
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    auto tree = Tree(dialog);
    EXPECT_EQ(tree[3000].Visible, c.send);
    EXPECT_EQ(tree[4000].Visible, c.screenshot);
    EXPECT_EQ(tree[5000].Visible, c.copy);
    EXPECT_EQ(tree[3].Visible, c.terminate);
    EXPECT_EQ(tree[5].Visible, c.custom);
    EXPECT_EQ(tree[4].Visible, c.details);
    EXPECT_EQ(tree[1000].Visible, c.expanded);
    // The tab control's count and selection can be read even while it is hidden, as in the
    // collapsed "no_channel" case.
    EXPECT_EQ(SendMessageA(tree[1000].Wnd, TCM_GETITEMCOUNT, 0, 0), c.tabs);
    EXPECT_EQ(SendMessageA(tree[1000].Wnd, TCM_GETCURSEL, 0, 0), c.selectedTab);
    if (c.selectedTab == 2) {
      EXPECT_EQ(tree[102].Text, "Assembler Information");
    }
    if (c.terminate) {
      EXPECT_EQ(tree[3].Text, "&Restart");
    }
    // The grab is only saved for inspection.
    Capture(dialog, c.name);
    ASSERT_TRUE(ClickAndAwait(tree[2].Wnd, [&] { return !IsWindow(dialog); }));
    EXPECT_EQ(host.WaitExit(), 0u);
  }
  std::remove(SettingsPath().c_str());
}

TEST(DetailedDialog, TerminateEndsTheProgramUnlessAHandlerWithdrawsIt) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "withdrawn" : "terminated");
    // TerminateAfterErrors 0 shows the button at once. With TerminateAction 1 it reads
    // "&Terminate", where the assembler case with no action expects "&Restart".
    std::map<std::string, std::string> env{{"CV_DIALOG_TERMINATEAFTERERRORS", "0"}, {"CV_DIALOG_TERMINATEACTION", "1"}};
    if (keep) env["CV_DIALOG_KEEP_RUNNING"] = "1";
    THost host("detailed", "dialog_fault", env, keep ? "dialog_terminate_kept" : "dialog_terminate");
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    auto tree = Tree(dialog);
    EXPECT_EQ(tree[3].Text, "&Terminate");
    ASSERT_TRUE(tree[3].Visible);
    // Not awaited, since the click may end the process. The exit code is then 1, or 0 when
    // CV_DIALOG_KEEP_RUNNING has the handler withdraw the request; "terminate|1" is written either
    // way.
    PostMessageA(tree[3].Wnd, BM_CLICK, 0, 0);
    EXPECT_EQ(host.WaitExit(), keep ? 0u : 1u);
    const auto events = host.Events();
    EXPECT_EQ(Starting(events, "terminate|"), std::vector<std::string>{"terminate|1"});
    EXPECT_EQ(Starting(events, "ended").size(), keep ? 1u : 0u);
  }
}

TEST(DetailedDialog, CustomButtonHandlerClosesAndEscapeIsOk) {
  {
    // These DialogOptions show a custom button titled "&Help", whose handler in the host closes
    // the dialog and writes "custom".
    THost host("detailed", "dialog_fault", {{"CV_DIALOG_DIALOGOPTIONS", "0x38F"}}, "dialog_custom");
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    auto tree = Tree(dialog);
    EXPECT_EQ(tree[5].Text, "&Help");
    ASSERT_TRUE(ClickAndAwait(tree[5].Wnd, [&] { return !IsWindow(dialog); }));
    EXPECT_EQ(host.WaitExit(), 0u);
    EXPECT_EQ(Starting(host.Events(), "custom").size(), 1u);
  }
  {
    THost host("detailed", "dialog_fault", {}, "dialog_escape");
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    HWND ok = GetDlgItem(dialog, 2);
    // Escape is posted straight to the OK button's window, skipping the input queue. The result
    // must count as OK, with the send box left as it was.
    PostMessageA(ok, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageA(ok, WM_KEYUP, VK_ESCAPE, 0);
    EXPECT_EQ(host.WaitExit(), 0u);
    EXPECT_EQ(Starting(host.Events(), "choices|"), std::vector<std::string>{"choices|1|1|0|0"})
        << "closed as OK with sending still ticked";
  }
}

TEST(DetailedDialog, CallStackListCollapsesAGroupBySignAndRestoresIt) {
  std::remove(SettingsPath().c_str());
  // Start page 1 with these options opens expanded on the call stack page, whose 103 is a list
  // view.
  THost host("detailed", "dialog_fault", {{"CV_DIALOG_DETAILSSTARTPAGE", "1"}, {"CV_DIALOG_DIALOGOPTIONS", "0x19F"}},
             "dialog_stack");
  HWND dialog = host.WaitDialog();
  ASSERT_NE(dialog, nullptr);
  auto tree = Tree(dialog);
  ASSERT_EQ(ClassOf(tree[103].Wnd), "SysListView32");
  HWND list = tree[103].Wnd;
  const auto count = [list] { return static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0)); };
  const int before = count();
  ASSERT_GE(before, 2) << "a header row and the fault's frame";
  HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
  RECT h{};
  GetWindowRect(header, &h);
  // The header's rectangle in list coordinates. Its bottom edge is where the first row, the group
  // header, starts.
  MapWindowPoints(nullptr, list, reinterpret_cast<POINT*>(&h), 2);
  // Clicks are posted as a button-down/button-up pair in list client coordinates, as the list
  // would receive from a real mouse.
  const auto click = [list](int x, int y) {
    PostMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageA(list, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  };
  Capture(dialog, "call_stack");
  // The title of the first header: nothing happens.
  click(100, h.bottom + 6);
  // Confirms the click was handled before the count is compared; otherwise the equality could hold
  // only because the click had not arrived yet.
  EXPECT_TRUE(MessagesHandled(list)) << "the click reached the list";
  EXPECT_EQ(count(), before);
  // Its sign: the group collapses to the header alone...
  click(7, h.bottom + 7);
  for (int i = 0; i < 100 && count() == before; ++i) Sleep(50);
  EXPECT_LT(count(), before);
  cvtest::WaitPainted(dialog);  // repainted
  Capture(dialog, "call_stack_collapsed");
  // ...and comes back in order.
  click(7, h.bottom + 7);
  for (int i = 0; i < 100 && count() != before; ++i) Sleep(50);
  EXPECT_EQ(count(), before);
  ASSERT_TRUE(ClickAndAwait(GetDlgItem(dialog, 2), [&] { return !IsWindow(dialog); }));
  EXPECT_EQ(host.WaitExit(), 0u);
  // The column widths were written back when the page closed.
  EXPECT_NE(ReadText(SettingsPath()).find("Col5="), std::string::npos);
  std::remove(SettingsPath().c_str());
}

// The focus of the host's dialog thread.
HWND FocusOf(HWND dialog) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
  return info.hwndFocus;
}

// The key-up lParam has bits 30 and 31 set (key was down, is being released) and a repeat count of
// 1, as a real release carries.
void PostKey(HWND to, UINT key) {
  PostMessageA(to, WM_KEYDOWN, key, 1);
  PostMessageA(to, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

template <typename Done>
bool Await(Done done, DWORD ms = 10000) {
  for (DWORD waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    Sleep(50);
  }
  return false;
}

TEST(DetailedDialog, KeysTickTheSendBoxReachTheListAndSendTheSourceLocation) {
  std::remove(SettingsPath().c_str());
  // The mailslot is created before the host starts, since the host's record for the chosen source
  // location is written to it. The 20 s read time-out makes ReadFile fail instead of blocking
  // forever.
  HANDLE slot = CreateMailslotA("\\\\.\\mailslot\\Corvane0", 0, 20000, nullptr);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE) << GetLastError();
  // Sending offered but not ticked; expanded on the call stack.
  THost host("detailed", "dialog_fault", {{"CV_DIALOG_DIALOGOPTIONS", "0x19E"}, {"CV_DIALOG_DETAILSSTARTPAGE", "1"}},
             "dialog_keys");
  HWND dialog = host.WaitDialog();
  ASSERT_NE(dialog, nullptr);
  auto tree = Tree(dialog);
  ASSERT_FALSE(Checked(tree[3000].Wnd));
  EXPECT_FALSE(tree[4000].Enabled);
  // Alt+S: the mnemonic of "&Send this error via Internet".
  PostMessageA(FocusOf(dialog), WM_SYSCHAR, 's', static_cast<LPARAM>(1u << 29));
  EXPECT_TRUE(Await([&] { return Checked(tree[3000].Wnd) && IsWindowEnabled(tree[4000].Wnd); }));
  // Tab until the list has the focus.
  HWND list = tree[103].Wnd;
  // At most 12 Tab presses, each waiting up to 3 s for the focus to move. A control that never
  // passes focus on ends the loop at the assertion.
  for (int i = 0; i < 12 && FocusOf(dialog) != list; ++i) {
    HWND before = FocusOf(dialog);
    PostKey(before, VK_TAB);
    Await([&] { return FocusOf(dialog) != before; }, 3000);
  }
  ASSERT_EQ(FocusOf(dialog), list) << "Tab reaches the list";
  // Down to the fault's row (the first data row), then Enter.
  for (int i = 0; i < 3; ++i) {
    // The index of the focused row. Row 0 is the group header, so row 1 is the fault's frame; Down
    // is pressed until it gets there.
    const LRESULT focused = SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED);
    if (focused == 1) break;
    PostKey(list, VK_DOWN);
    Await([&] { return SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED) != focused; }, 3000);
  }
  ASSERT_EQ(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 1);
  PostKey(list, VK_RETURN);
  unsigned char record[400] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(slot, record, sizeof record, &got, nullptr)) << "no record within the time-out";
  // The record is 376 bytes. The executable's name is at offset 0, the source file at 90, the
  // function at 270 and the 32-bit line number at 360.
  ASSERT_EQ(got, 376u);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(record)).find("corvane_host_detailed.exe"), std::string::npos);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 90)), "dialog_scenarios.cpp");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 270)), "FaultHere");
  std::uint32_t line = 0;
  std::memcpy(&line, record + 360, 4);
  EXPECT_GT(line, 0u);
  // Ensures the Enter key was handled before the dialog is checked to still be open.
  EXPECT_TRUE(MessagesHandled(list)) << "the Enter key was handled";
  EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays";
  ASSERT_TRUE(ClickAndAwait(GetDlgItem(dialog, 2), [&] { return !IsWindow(dialog); }));
  EXPECT_EQ(host.WaitExit(), 0u);
  EXPECT_EQ(Starting(host.Events(), "choices|"), std::vector<std::string>{"choices|1|1|0|0"});
  CloseHandle(slot);
  std::remove(SettingsPath().c_str());
}

TEST(MessageBoxPresentation, CaptionAndTextThenTheProgramGoesOn) {
  // DialogType 1 shows a message box with the same caption, so WaitDialog finds it. Every
  // control's text is searched for the message because its static control's id is not fixed.
  THost host("detailed", "dialog_fault", {{"CV_DIALOG_DIALOGTYPE", "1"}}, "dialog_message_box");
  HWND box = host.WaitDialog();
  ASSERT_NE(box, nullptr);
  bool found = false;
  for (const auto& [id, c] : Tree(box))
    if (c.Text.find("Access violation") != std::string::npos) found = true;
  EXPECT_TRUE(found);
  Capture(box, "message_box");
  PostMessageA(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(host.WaitExit(), 0u);
  EXPECT_EQ(Starting(host.Events(), "choices|").size(), 1u);
}


// ---------------------------------------------------------------- the classic dialog

// Wine draws the non-client area of the host's windows itself (no window manager
// decorates them under Xvfb): the captions are then in the screenshots. Only the
// host program is switched, for the time of these tests.
class TDrawnCaptions {
 public:
  // Under Wine's per-program defaults, Decorated "N" for the X11 driver makes Wine draw the host's
  // frames. cbData 2 includes the terminator. Constructed before any THost, so each host reads it
  // at start.
  TDrawnCaptions() {
    RegSetKeyValueA(HKEY_CURRENT_USER, kKey, "Decorated", REG_SZ, "N", 2);
  }
  // Deletes the whole per-program key, not only the value set above.
  ~TDrawnCaptions() { RegDeleteTreeA(HKEY_CURRENT_USER, kAppKey); }

 private:
  static constexpr const char* kAppKey = "Software\\Wine\\AppDefaults\\corvane_host_detailed.exe";
  static constexpr const char* kKey = "Software\\Wine\\AppDefaults\\corvane_host_detailed.exe\\X11 Driver";
};

// Edges count as inside, so a control exactly filling the client area passes.
bool Inside(const RECT& r, const RECT& outer) {
  return r.left >= outer.left && r.top >= outer.top && r.right <= outer.right && r.bottom <= outer.bottom;
}

// The comparisons are strict, so rectangles that only touch at an edge do not count as
// overlapping.
bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

void SetText(HWND w, const std::string& text) {
  // WM_SETTEXT's string is carried across to the host process by the system, which is why it works
  // for another process's edit controls.
  SendMessageTimeoutA(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000, nullptr);
}

// The client point of the painted "click here." link: it follows control 107 on its line.
void ClickDetailsLink(HWND dialog, const TControl& toSee) {
  // The link is painted by the dialog, not a control, so the click goes to the dialog itself. For
  // a 107 at (8, 200)–(250, 214), the click lands at (258, 207).
  const LPARAM at = MAKELPARAM(toSee.Rect.right + 8, toSee.Rect.top + (toSee.Rect.bottom - toSee.Rect.top) / 2);
  PostMessageA(dialog, WM_LBUTTONDOWN, MK_LBUTTON, at);
  PostMessageA(dialog, WM_LBUTTONUP, 0, at);
}

struct TClassicCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool send, terminate, link, reproduce, custom;
  const char* dontSend;  // the text of 1001
};

TEST(ClassicDialog, PartsFollowTheOptionsBelowTheBand) {
  TDrawnCaptions captions;
  // All three cases use DialogType 2. With EmailSendMode 0 nothing can be sent, so the left button
  // reads "&OK" and Send stays disabled.
  const TClassicCase cases[] = {
      // The restart box ticked: its request reaches the handling, whose handler withdraws it.
      {"classic_all",
       {{"CV_DIALOG_DIALOGTYPE", "2"}, {"CV_DIALOG_LOGOPTIONS", "0x32"}, {"CV_DIALOG_DIALOGOPTIONS", "0x38F"},
        {"CV_DIALOG_TERMINATEAFTERERRORS", "0"}, {"CV_DIALOG_KEEP_RUNNING", "1"}},
       true, true, true, true, true, "&Don't Send"},
      {"classic_nothing_to_send",
       {{"CV_DIALOG_DIALOGTYPE", "2"}, {"CV_DIALOG_EMAILSENDMODE", "0"}, {"CV_DIALOG_DIALOGOPTIONS", "0x187"}},
       false, false, false, false, false, "&OK"},
      {"classic_flat_topmost",
       {{"CV_DIALOG_DIALOGTYPE", "2"}, {"CV_DIALOG_DIALOGOPTIONS", "0x1EF"}},
       true, false, true, false, false, "&Don't Send"},
  };
  for (const TClassicCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(SettingsPath().c_str());
    THost host("detailed", "dialog_fault", c.env, std::string("dialog_") + c.name);
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    auto tree = Tree(dialog);
    RECT outer{}, client{};
    GetWindowRect(dialog, &outer);
    GetClientRect(dialog, &client);
    // The classic dialog's outer width is fixed at 419. Parts start at x 8 and are 397 wide, so
    // they end at 405, the same right edge as 1001.
    EXPECT_EQ(outer.right - outer.left, 419);
    // Always the standard caption: no tool window, even in the library's own style.
    EXPECT_EQ(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
    EXPECT_EQ((GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, std::string(c.name) == "classic_flat_topmost");
    EXPECT_EQ(tree[102].Text, "The application has encountered a problem. We are sorry for the inconvenience.");
    EXPECT_LE(tree[102].Rect.bottom, 51) << "the header inside the band";
    EXPECT_EQ(tree[103].Rect.top, 59) << "the parts start at y 59";
    EXPECT_EQ(tree[103].Rect.left, 8);
    EXPECT_EQ(tree[103].Rect.right - tree[103].Rect.left, 397);
    EXPECT_NE(tree[103].Text.find("Access violation"), std::string::npos);
    EXPECT_EQ(tree[104].Visible, c.terminate);
    // The send-related parts, including the Send button 1000, are shown exactly when the case
    // offers sending.
    for (int id : {105, 106, 110, 111, 1000}) EXPECT_EQ(tree[id].Visible, c.send) << id;
    EXPECT_EQ(tree[107].Visible, c.link);
    EXPECT_EQ(tree[108].Visible, c.reproduce);
    EXPECT_EQ(tree[109].Visible, c.reproduce);
    EXPECT_EQ(tree[1002].Visible, c.custom);
    EXPECT_EQ(tree[1001].Text, c.dontSend);
    EXPECT_EQ(tree[1001].Rect.right, 405) << "right-aligned at 405";
    if (c.send) {
      EXPECT_EQ(tree[1000].Text, "&Send Error Report");
      EXPECT_LE(tree[1000].Rect.right, tree[1001].Rect.left);
      EXPECT_EQ(tree[1000].Rect.top, tree[1001].Rect.top);
      EXPECT_EQ(tree[111].Rect.right, 405) << "the e-mail field fills the part";
    } else {
      EXPECT_FALSE(tree[1000].Enabled);
    }
    if (c.terminate) {
      EXPECT_EQ(tree[104].Text, "Restart application.");
    }
    // Every part shown lies inside the window, below the band, and none covers another.
    std::vector<std::pair<int, RECT>> shown;
    for (const auto& [id, control] : tree)
      if (control.Visible && id != 102) shown.emplace_back(id, control.Rect);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      EXPECT_TRUE(Inside(shown[i].second, client)) << shown[i].first;
      EXPECT_GE(shown[i].second.top, 59) << shown[i].first;
      for (std::size_t j = i + 1; j < shown.size(); ++j)
        EXPECT_FALSE(Overlap(shown[i].second, shown[j].second)) << shown[i].first << " and " << shown[j].first;
    }
    const TShot shot = Capture(dialog, c.name);
    POINT origin{0, 0};
    ClientToScreen(dialog, &origin);
    const int ox = origin.x - outer.left, oy = origin.y - outer.top;
    // The band: 413 × 51, white inside a black frame, the error picture at (372, 9).
    EXPECT_EQ(shot.At(ox + 0, oy + 0), RGB(0, 0, 0));
    EXPECT_EQ(shot.At(ox + 412, oy + 50), RGB(0, 0, 0));
    EXPECT_NE(shot.At(ox + 412, oy + 51), RGB(0, 0, 0)) << "the band ends at 51";
    EXPECT_EQ(shot.At(ox + 2, oy + 2), RGB(255, 255, 255));
    EXPECT_EQ(shot.At(ox + 410, oy + 48), RGB(255, 255, 255));
    EXPECT_GT(shot.Count(RECT{ox + 372, oy + 9, ox + 404, oy + 41}, RGB(204, 0, 0)), 100) << "the error picture";
    if (c.link) {
      // "click here." in blue after the text of 107.
      const RECT link{ox + tree[107].Rect.right, oy + tree[107].Rect.top, ox + tree[107].Rect.right + 80,
                      oy + tree[107].Rect.bottom};
      EXPECT_GT(shot.Count(link, RGB(0, 0, 255)), 20);
    }
    // No caption of its own in the library's style: the system's caption colours.
    const int captionY = (oy - 2) / 2;
    EXPECT_NE(shot.At(ox + 200, captionY), RGB(130, 154, 194));
    EXPECT_NE(shot.At(ox + 200, captionY), RGB(151, 151, 151));

    if (c.terminate) {
      // Ticks the restart box first, so the host reports "terminate|2" even though Don't Send
      // closes the dialog.
      ASSERT_TRUE(ClickAndAwait(tree[104].Wnd, [&] { return Checked(tree[104].Wnd); }));
    }
    ASSERT_TRUE(ClickAndAwait(tree[1001].Wnd, [&] { return !IsWindow(dialog); }));
    EXPECT_EQ(host.WaitExit(), 0u);
    const auto events = host.Events();
    EXPECT_EQ(Starting(events, "choices|"), std::vector<std::string>{"choices|0|1|0|0"})
        << "Don't Send (or OK) leaves nothing to send";
    EXPECT_EQ(Starting(events, "terminate|"),
              c.terminate ? std::vector<std::string>{"terminate|2"} : std::vector<std::string>{});
  }
  std::remove(SettingsPath().c_str());
}

// One e-mail case: the stored address, what is typed, whether Send is refused, and what the report
// and settings file must hold afterwards.
struct TEmailCase {
  const char* name;
  const char* stored;   // "Corvane.ini" before, "" for none
  const char* typed;
  bool refused;
  const char* inReport;  // item 3.3 afterwards
  const char* iniAfter;  // the "Email=" line afterwards, "" for none
};

TEST(ClassicDialog, EmailIsKeptRefusedOrLeftAloneAndTheReproduceTextGoesInOnce) {
  const TEmailCase cases[] = {
      {"email_stored", "", "  a@b.c ", false, "a@b.c", "Email=a@b.c"},
      {"email_refused", "", "ab", true, "", ""},
      {"email_empty", "old@x.y", "", false, "", "Email=old@x.y"},
  };
  for (const TEmailCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(SettingsPath().c_str());
    if (*c.stored != '\0') {
      FILE* f = std::fopen(SettingsPath().c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // A settings file in the form the dialog reads its prefill from.
      std::fprintf(f, "[User]\r\nEmail=%s\r\n", c.stored);
      std::fclose(f);
    }
    THost host("detailed", "dialog_fault", {{"CV_DIALOG_DIALOGTYPE", "2"}, {"CV_DIALOG_LOGOPTIONS", "0x32"}},
               std::string("dialog_") + c.name);
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    auto tree = Tree(dialog);
    EXPECT_EQ(tree[111].Text, c.stored) << "prefilled from Corvane.ini";
    SetText(tree[111].Wnd, c.typed);
    // Surrounding spaces, braces and a line break test that the reproduce text reaches the log
    // exactly once and unchanged.
    SetText(tree[109].Wnd, "  Chose the office printer {x}\r\nthen pressed OK  ");
    if (c.refused) {
      PostMessageA(tree[1000].Wnd, BM_CLICK, 0, 0);
      HWND box = host.WaitOtherDialog(dialog, "Error.");
      ASSERT_NE(box, nullptr) << "the Invalid email. box";
      bool said = false;
      for (const auto& [id, control] : Tree(box)) said = said || control.Text == "Invalid email.";
      EXPECT_TRUE(said);
      Capture(box, "email_refused_box");
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      ASSERT_TRUE(Await([&] { return !IsWindow(box); }));
      // Gives the dialog time to close if the refusal wrongly ended it, before checking it is
      // still open.
      Sleep(300);
      EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays open";
      // Emptied so the second Send goes through with no address.
      SetText(tree[111].Wnd, "");
    }
    Capture(dialog, c.name);
    ASSERT_TRUE(ClickAndAwait(tree[1000].Wnd, [&] { return !IsWindow(dialog); }));
    EXPECT_EQ(host.WaitExit(), 0u);
    EXPECT_EQ(Starting(host.Events(), "choices|"), std::vector<std::string>{"choices|1|1|0|0"}) << "Send";
    const std::string log = host.Log();
    ASSERT_FALSE(log.empty());
    const std::size_t item = log.find("\r\n  3.3 ");
    ASSERT_NE(item, std::string::npos);
    const std::size_t end = log.find("\r\n", item + 2);
    const std::string line = log.substr(item + 2, end - item - 2);
    const std::string value = TrimCopy(line.substr(line.find(':') + 1));
    EXPECT_EQ(value, c.inReport) << line;
    const std::string ini = ReadText(SettingsPath());
    if (*c.iniAfter != '\0') {
      EXPECT_NE(ini.find(c.iniAfter), std::string::npos) << ini;
    } else {
      // No Email= line at all, so the refused address was never stored.
      EXPECT_EQ(ini.find("Email="), std::string::npos) << ini;
    }
    EXPECT_EQ(Count(log, "Chose the office printer {x}"), 1u) << log.substr(0, 3000);
    EXPECT_EQ(Count(log, "then pressed OK"), 1u);
  }
  std::remove(SettingsPath().c_str());
}

TEST(ClassicDialog, ClickHereOpensTheDetailedDialogExpandedAndAsksNoMore) {
  std::remove(SettingsPath().c_str());
  THost host("detailed", "dialog_fault", {{"CV_DIALOG_DIALOGTYPE", "2"}, {"CV_DIALOG_LOGOPTIONS", "0x32"}},
             "dialog_click_here");
  HWND classic = host.WaitDialog();
  ASSERT_NE(classic, nullptr);
  auto tree = Tree(classic);
  ASSERT_TRUE(tree[107].Visible);
  EXPECT_EQ(tree[107].Text, "To see what data the error report contains, ");
  SetText(tree[109].Wnd, "Pressed the crash button");
  SetText(tree[111].Wnd, "user@example.org");
  ClickDetailsLink(classic, tree[107]);
  // The link must close the classic dialog, and the detailed one then opens expanded, with no
  // Details button.
  ASSERT_TRUE(Await([&] { return !IsWindow(classic); })) << "the link closes the classic dialog";
  HWND detailed = host.WaitOtherDialog(classic, "Error occurred");
  ASSERT_NE(detailed, nullptr) << "the detailed dialog follows";
  tree = Tree(detailed);
  EXPECT_TRUE(tree[1000].Visible) << "expanded: the pages are shown";
  EXPECT_FALSE(tree[4].Visible) << "no Details button";
  const std::string general = TextOf(tree[103].Wnd);
  EXPECT_NE(general.find("Access violation"), std::string::npos);
  Capture(detailed, "click_here_detailed");
  ASSERT_TRUE(ClickAndAwait(tree[2].Wnd, [&] { return !IsWindow(detailed); }));
  // No request dialog after it: the classic dialog took the reproduce text.
  EXPECT_EQ(host.WaitOtherDialog(detailed, "Request", 3000), nullptr);
  EXPECT_EQ(host.WaitExit(), 0u);
  const std::string log = host.Log();
  EXPECT_EQ(Count(log, "Pressed the crash button"), 1u);
  EXPECT_NE(log.find("user@example.org"), std::string::npos);
  std::remove(SettingsPath().c_str());
}

// ---------------------------------------------------------------- the reproduce request

TEST(ReproduceRequest, FollowsTheDetailedDialogAndItsTextGoesIntoTheLog) {
  TDrawnCaptions captions;
  struct TCase {
    const char* name;
    const char* dialogOptions;
    bool flat;
  } const cases[] = {{"request", "0x18F", false}, {"request_flat", "0x1CF", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(SettingsPath().c_str());
    THost host("detailed", "dialog_fault",
               {{"CV_DIALOG_LOGOPTIONS", "0x32"}, {"CV_DIALOG_DIALOGOPTIONS", c.dialogOptions}},
               std::string("dialog_") + c.name);
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ClickAndAwait(GetDlgItem(dialog, 2), [&] { return !IsWindow(dialog); }));
    HWND request = host.WaitOtherDialog(dialog, "Request");
    ASSERT_NE(request, nullptr) << "the request dialog";
    auto tree = Tree(request);
    RECT outer{}, client{};
    GetWindowRect(request, &outer);
    GetClientRect(request, &client);
    // The space for the label: the window's width minus 27. For a 400-wide window that gives 373,
    // and OK then starts at 308 and ends at 383.
    const int inner = (outer.right - outer.left) - 27;
    EXPECT_EQ(tree[100].Text, "Please describe the steps to reproduce the error:");
    EXPECT_EQ(tree[100].Rect.left, 10);
    EXPECT_EQ(tree[100].Rect.top, 10);
    EXPECT_EQ(tree[100].Rect.right - tree[100].Rect.left, inner);
    EXPECT_EQ(tree[101].Rect.top, tree[100].Rect.bottom + 4);
    EXPECT_EQ(tree[2].Text, "&OK");
    EXPECT_EQ(tree[2].Rect.left, inner - 65);
    EXPECT_EQ(tree[2].Rect.right - tree[2].Rect.left, 75);
    EXPECT_EQ(tree[2].Rect.bottom - tree[2].Rect.top, 23);
    EXPECT_EQ(tree[2].Rect.top, tree[101].Rect.bottom + 6);
    for (int id : {100, 101, 2}) EXPECT_TRUE(Inside(tree[id].Rect, client)) << id;
    EXPECT_EQ((GetWindowLongA(request, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0, c.flat);
    // A backslash control word and braces test that the text goes into the log literally, once,
    // under a single "Request:" heading.
    SetText(tree[101].Wnd, "  Printed twice \\par and {braces}  ");
    const TShot shot = Capture(request, c.name);
    if (c.flat) {
      // The painted caption bar titled "Request".
      POINT origin{0, 0};
      ClientToScreen(request, &origin);
      const int ox = origin.x - outer.left, oy = origin.y - outer.top;
      // The painted bar runs from y 1 to just above the client area and must show the caption's
      // active or inactive base shade.
      const RECT bar{ox, 1, ox + client.right, oy - 1};
      EXPECT_GT(shot.Count(bar, RGB(130, 154, 194)) + shot.Count(bar, RGB(151, 151, 151)), 20);
    }
    ASSERT_TRUE(ClickAndAwait(tree[2].Wnd, [&] { return !IsWindow(request); }));
    EXPECT_EQ(host.WaitExit(), 0u);
    const std::string log = host.Log();
    EXPECT_EQ(Count(log, "Printed twice \\par and {braces}"), 1u) << log.substr(0, 3000);
    EXPECT_EQ(Count(log, "\r\nRequest:\r\n"), 1u);
  }
  std::remove(SettingsPath().c_str());
}

// ---------------------------------------------------------------- the flat look

// The caption bar's shades from its edge inwards for a bar of height h.
std::vector<COLORREF> Shades(int h, bool active) {
  // Starts at the base colour and adds h / 5 darker shades, each channel scaled by 0.96 with
  // rounding. From 130/154/194 the next shade is 125/148/186; an 18-pixel bar has 4 shades.
  int r = active ? 130 : 151, g = active ? 154 : 151, b = active ? 194 : 151;
  std::vector<COLORREF> out{RGB(r, g, b)};
  for (int i = 0; i < h / 5; ++i) {
    r = (r * 96 + 50) / 100, g = (g * 96 + 50) / 100, b = (b * 96 + 50) / 100;
    out.push_back(RGB(r, g, b));
  }
  return out;
}

TEST(FlatLook, TheDetailedDialogPaintsItsCaptionBar) {
  TDrawnCaptions captions;
  for (const bool expanded : {false, true}) {
    SCOPED_TRACE(expanded ? "expanded" : "collapsed");
    std::remove(SettingsPath().c_str());
    THost host("detailed", "dialog_fault", {{"CV_DIALOG_DIALOGOPTIONS", expanded ? "0x1DF" : "0x1CF"}},
               expanded ? "dialog_flat_expanded" : "dialog_flat");
    HWND dialog = host.WaitDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0) << "the small caption";
    RECT outer{}, client{};
    GetWindowRect(dialog, &outer);
    GetClientRect(dialog, &client);
    POINT origin{0, 0};
    ClientToScreen(dialog, &origin);
    const int ox = origin.x - outer.left, oy = origin.y - outer.top;
    const int w = outer.right - outer.left, h = outer.bottom - outer.top;
    // The bar runs from the side border's depth to the client's frame.
    const int top = ox, bottom = oy - 1, barHeight = bottom - top;
    ASSERT_GT(barHeight, 5);
    // Both looks of the bar: the window told it is active, then that it is not (no
    // window manager hands the activation around here).
    for (const bool active : {true, false}) {
      SCOPED_TRACE(active ? "active" : "inactive");
      // Sent directly because no window manager passes activation around here. The wait that
      // follows lets the repaint finish before the grab.
      SendMessageTimeoutA(dialog, WM_NCACTIVATE, active, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
      cvtest::WaitPainted(dialog);
      const TShot shot = Capture(dialog, std::string(expanded ? "flat_expanded" : "flat") + (active ? "_active" : ""));
      const std::vector<COLORREF> shades = Shades(barHeight, active);
      // A column at the bar's right end, where no text is: each shade two rows further in.
      const int x = ox + client.right - 3;
      // Shade i is expected two rows further down per step. The loop stops before the rows from
      // the top would meet those mirrored from the bottom.
      for (int i = 0; i < static_cast<int>(shades.size()) && top + 2 * i < bottom - 2 * i; ++i)
        EXPECT_EQ(shot.At(x, top + 2 * i), shades[static_cast<std::size_t>(i)]) << "shade " << i;
      // Frames around the window and the client area, the border between them.
      const COLORREF dark = active ? RGB(64, 64, 64) : RGB(48, 48, 48);
      const COLORREF border = active ? RGB(128, 128, 128) : RGB(96, 96, 96);
      EXPECT_EQ(shot.At(0, h / 2), dark);
      EXPECT_EQ(shot.At(w - 1, h / 2), dark);
      EXPECT_EQ(shot.At(w / 2, h - 1), dark);
      EXPECT_EQ(shot.At(ox - 1, oy + client.bottom / 2), dark);
      // The lighter border at x 1 is only checked when the frame is at least three pixels deep.
      if (ox >= 3) {
        EXPECT_EQ(shot.At(1, h / 2), border);
      }
      // The title "Error occurred": white over its shadow while active, light grey when not.
      const RECT title{ox, top, ox + 200, bottom};
      if (active) {
        EXPECT_GT(shot.Count(title, RGB(255, 255, 255)), 10);
        EXPECT_GT(shot.Count(title, RGB(34, 34, 34)), 10);
      } else {
        EXPECT_GT(shot.Count(title, RGB(224, 224, 224)), 10);
        EXPECT_EQ(shot.Count(title, RGB(255, 255, 255)), 0);
      }
      // The dialog's background is the light grey of the style.
      EXPECT_GT(shot.Count(RECT{ox, oy, ox + client.right, oy + client.bottom}, RGB(212, 208, 200)), 1000);
    }
    ASSERT_TRUE(ClickAndAwait(GetDlgItem(dialog, 2), [&] { return !IsWindow(dialog); }));
    EXPECT_EQ(host.WaitExit(), 0u);
  }
  std::remove(SettingsPath().c_str());
}

}  // namespace
