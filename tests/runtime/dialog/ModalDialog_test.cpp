// The toolkit's modal dialogs from templates made in memory: the controls a template
// names exist with their ids and classes, a rich edit 1.0 takes more than its default
// limit of streamed text, and whatever the dialog procedure raises goes to the
// dialog's sink, never to the application's handler. Real windows on the X display.
#include "runtime/ModalDialog.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/Application.h"

namespace {

// Counts each call to HandleException; the raising test expects zero after both runs, so the
// dialogs' exceptions never reached the application.
class CountingApplication : public Application {
 public:
  int handled = 0;
  void HandleException(Control*) override { ++handled; }
};

// Six items: ids 10 to 14 plus IDOK. Button and Edit are named through DialogItemClass, the rest
// by class name, and those classes only exist once the first test has loaded RICHED32.DLL and
// called InitCommonControlsEx.
DialogTemplate AllControls() {
  DialogTemplate t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 300, 200, "Controls");
  t.AddItem(DialogItemClass::Button, 10, "Tick", BS_AUTOCHECKBOX | WS_VISIBLE | WS_TABSTOP, 5, 5, 80, 10);
  t.AddItem("SysTabControl32", 11, "", WS_VISIBLE, 5, 20, 200, 40);
  t.AddItem("SysListView32", 12, "", LVS_REPORT | WS_VISIBLE | WS_BORDER, 5, 65, 200, 50);
  t.AddItem("RICHEDIT", 13, "", ES_MULTILINE | ES_READONLY | WS_VISIBLE | WS_VSCROLL, 5, 120, 200, 40);
  t.AddItem(DialogItemClass::Edit, 14, "first", WS_VISIBLE | WS_BORDER, 5, 165, 100, 12);
  t.AddItem(DialogItemClass::Button, IDOK, "OK", BS_DEFPUSHBUTTON | WS_VISIBLE, 220, 5, 50, 14);
  return t;
}

// The buffer starts zeroed, so a call that writes nothing yields an empty string.
std::string ClassOf(HWND w) {
  char name[64] = {};
  GetClassNameA(w, name, sizeof name);
  return name;
}

// Fills and reads every control once the dialog is up, then ends it.
class ControlsDialog : public ModalDialog {
 public:
  ControlsDialog() : ModalDialog(AllControls()) {}
  std::string tickClass, tabClass, listClass, richClass;
  bool ticked = false, streamed = false;
  // The -1 starts show which steps of OnInit never ran; limit starts at 0, below any real limit.
  int tabs = -1, selectedTab = -1, columns = -1, rows = -1, limit = 0;
  std::string richText, editText;
  std::string bigText;

 protected:
  // Everything is read into fields here, while the controls exist, because Handle is null once
  // Execute returns.
  bool OnInit() override {
    tickClass = ClassOf(Item(10));
    tabClass = ClassOf(Item(11));
    listClass = ClassOf(Item(12));
    richClass = ClassOf(Item(13));
    DialogCheckBox(Handle(), 10).SetChecked(true);
    ticked = DialogCheckBox(Handle(), 10).Checked();
    DialogTab tab(Handle(), 11);
    tab.Add("General");
    tab.Add("Call Stack");
    tab.Select(1);
    tabs = tab.Count();
    selectedTab = tab.Selected();
    DialogListView list(Handle(), 12);
    list.AddColumn("Address", 60, LVCFMT_LEFT);
    list.AddColumn("Line", 40, LVCFMT_RIGHT);
    columns = list.ColumnCount();
    rows = list.ItemCount();
    // 40,000 characters of rich text: past the 32,767 the control takes by default.
    std::string rtf = "{\\rtf1\\ansi ";
    for (int i = 0; i < 4000; ++i) {
      const std::string line = "line " + std::to_string(100000 + i).substr(1);  // 10 characters
      rtf += line;
      bigText += line;
    }
    rtf += "}";
    DialogRichEdit rich(Handle(), 13);
    streamed = rich.SetRichText(rtf);
    // Read after streaming, so the test checks that SetRichText left the limit at 40,000 or more.
    limit = static_cast<int>(SendMessageA(rich.Handle(), EM_GETLIMITTEXT, 0, 0));
    richText = rich.Text();
    editText = DialogEdit(Handle(), 14).Text();
    // Timer 1 every 10 ms: the dialog is then ended from inside the running modal loop, not from
    // OnInit.
    SetTimer(Handle(), 1, 10, nullptr);
    return true;
  }
  // Handled is set only for WM_TIMER; every other message keeps the flag as the caller passed it.
  INT_PTR OnMessage(UINT Msg, WPARAM, LPARAM, bool& Handled) override {
    if (Msg == WM_TIMER) {
      KillTimer(Handle(), 1);
      // The 7 comes back as Execute's result.
      End(7);
      Handled = true;
    }
    return 0;
  }
};

TEST(ModalDialog, ControlsOfTheTemplateAreReachedByTheirIds) {
  // Registers the RICHEDIT class for item 13; an unregistered class makes Execute return -1, as
  // the last test shows.
  LoadLibraryA("RICHED32.DLL");
  // The two flags register SysTabControl32 and SysListView32 for items 11 and 12.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  ControlsDialog dialog;
  EXPECT_EQ(dialog.Execute(nullptr), 7);
  EXPECT_EQ(dialog.tickClass, "Button");
  // The class names given as strings are compared without case; Button is compared exactly.
  EXPECT_STRCASEEQ(dialog.tabClass.c_str(), "SysTabControl32");
  EXPECT_STRCASEEQ(dialog.listClass.c_str(), "SysListView32");
  EXPECT_STRCASEEQ(dialog.richClass.c_str(), "RICHEDIT");
  EXPECT_TRUE(dialog.ticked);
  EXPECT_EQ(dialog.tabs, 2);
  EXPECT_EQ(dialog.selectedTab, 1);
  EXPECT_EQ(dialog.columns, 2);
  EXPECT_EQ(dialog.rows, 0);
  EXPECT_TRUE(dialog.streamed);
  EXPECT_GE(dialog.limit, 40000) << "the limit is raised before streaming";
  EXPECT_EQ(dialog.richText, dialog.bigText) << "the whole text arrived";
  EXPECT_EQ(dialog.editText, "first");
  EXPECT_EQ(dialog.Handle(), nullptr) << "no window after the dialog ended";
}

// Raises from the dialog procedure: at opening or on a message.
class RaisingDialog : public ModalDialog {
 public:
  // atInit chooses where the throw comes from: OnInit itself, or the first WM_TIMER after it.
  explicit RaisingDialog(bool atInit) : ModalDialog(AllControls()), atInit_(atInit) {}

 protected:
  bool OnInit() override {
    if (atInit_) throw std::runtime_error("opening failed");
    SetTimer(Handle(), 1, 10, nullptr);
    return true;
  }
  INT_PTR OnMessage(UINT Msg, WPARAM, LPARAM, bool& Handled) override {
    if (Msg == WM_TIMER) {
      // The first tick raises; the timer goes on and the next one ends the dialog.
      if (++ticks_ == 1) throw std::runtime_error("a tick failed");
      KillTimer(Handle(), 1);
      End(IDOK);
      Handled = true;
    }
    return 0;
  }

 private:
  bool atInit_;
  int ticks_ = 0;
};

TEST(ModalDialog, ExceptionsOfTheDialogGoToItsSinkNotToTheApplication) {
  CountingApplication app;
  // One application for both runs, so the final check covers the message case and the opening case
  // together.
  for (const bool atInit : {false, true}) {
    SCOPED_TRACE(atInit ? "at opening" : "on a message");
    RaisingDialog dialog(atInit);
    std::vector<std::string> seen;
    dialog.SetErrorSink([&seen](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        seen.push_back(x.what());
      }
    });
    const INT_PTR result = dialog.Execute(nullptr);
    // Exactly one report per run, so the sink is called once per thrown exception.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], atInit ? "opening failed" : "a tick failed");
    EXPECT_EQ(result, atInit ? -1 : IDOK) << "a dialog that failed to open ends at once";
  }
  EXPECT_EQ(app.handled, 0);
}

// Creating the dialog fails on an unregistered item class, and Execute answers -1.
TEST(ModalDialog, ATemplateWithAnUnknownClassIsNoDialog) {
  DialogTemplate t(WS_POPUP | WS_CAPTION, 0, 100, 50, "Broken");
  t.AddItem("NoSuchClassHere", 5, "", WS_VISIBLE, 1, 1, 10, 10);
  // Plain only inherits the template constructor and overrides nothing, so no OnInit runs any code
  // of its own.
  class Plain : public ModalDialog {
   public:
    using ModalDialog::ModalDialog;
  } dialog(t);
  EXPECT_EQ(dialog.Execute(nullptr), -1);
}

}  // namespace
