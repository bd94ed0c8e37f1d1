// The runtime's toolkit in this process: where exceptions of a message go, the
// controls' own behaviour (label size, memo lines) and the printer object against
// the CUPS queues of the test set-up. Real windows on the X display.
#include "runtime/Application.h"
#include "runtime/Controls.h"
#include "runtime/Exception.h"
#include "runtime/Printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// An application that records what reaches its two hookable methods, the way the
// reporting library will take them over.
class RecordingApplication : public Application {
 public:
  struct Seen {
    Control* sender;
    std::string type;  // of the current exception, inside HandleException
  };
  std::vector<Seen> handled;
  std::vector<std::string> shown;
  bool show_for_real = false;

  void HandleException(Control* Sender) override {
    std::string type = "<none>";
    try {
      if (std::current_exception()) throw;
    } catch (const EAbort&) {
      type = "EAbort";
    } catch (const Exception& e) {
      type = "Exception:" + e.Message();
    } catch (const std::exception& e) {
      type = std::string("std::exception:") + e.what();
    } catch (...) {
      type = "other";
    }
    handled.push_back({Sender, type});
    Application::HandleException(Sender);
  }
  void ShowException(const std::exception& E) override {
    shown.emplace_back(E.what());
    if (show_for_real) Application::ShowException(E);
  }
};

class TestForm : public Form {
 public:
  TestForm()
      : Form("TToolkitTestForm", "Toolkit test", 10, 10, 400, 300),
        Button1(*this, 101, 10, 10, 100, 25, "Press"),
        Label1(*this, 102, 10, 50, 10, 10, "Label1"),
        Memo1(*this, 103, 10, 80, 200, 100) {}
  Button Button1;
  Label Label1;
  Memo Memo1;
};

void Click(Button& b) { SendMessageA(b.Handle(), BM_CLICK, 0, 0); }

BOOL CALLBACK FindDialogOf(HWND w, LPARAM lp) {
  auto* out = reinterpret_cast<std::pair<DWORD, HWND>*>(lp);
  DWORD p = 0;
  GetWindowThreadProcessId(w, &p);
  char cls[64] = {};
  GetClassNameA(w, cls, sizeof cls);
  if (p == out->first && std::string(cls) == "#32770" && IsWindowVisible(w)) {
    out->second = w;
    return FALSE;
  }
  return TRUE;
}

// A visible dialog window (a message box) of this process.
HWND FindOwnDialog() {
  std::pair<DWORD, HWND> found(GetCurrentProcessId(), nullptr);
  EnumWindows(FindDialogOf, reinterpret_cast<LPARAM>(&found));
  return found.second;
}

BOOL CALLBACK StaticText(HWND c, LPARAM lp) {
  char cls[64] = {}, t[256] = {};
  GetClassNameA(c, cls, sizeof cls);
  GetWindowTextA(c, t, sizeof t);
  if (_stricmp(cls, "Static") == 0 && t[0] != 0) *reinterpret_cast<std::string*>(lp) = t;
  return TRUE;
}

TEST(Toolkit, AnExceptionOfAMessageReachesHandleExceptionWithItsSender) {
  RecordingApplication app;
  TestForm form;
  form.Show();

  struct Case {
    std::function<void()> raise;
    std::string type;
    const char* shown;  // null: nothing shown
  };
  const Case cases[] = {
      {[] { throw Exception("printer gone"); }, "Exception:printer gone", "printer gone"},
      {[] { throw EPrinter("no default"); }, "Exception:no default", "no default"},
      {[] { throw std::runtime_error("std"); }, "std::exception:std", "std"},
      {[] { throw EAbort("quiet"); }, "EAbort", nullptr},
      {[] { AbortSilently(); }, "EAbort", nullptr},
      {[] { throw 42; }, "other", "An exception of an unknown type was raised."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    app.handled.clear();
    app.shown.clear();
    form.Button1.OnClick = [&](Control*) { c.raise(); };
    Click(form.Button1);
    ASSERT_EQ(app.handled.size(), 1u) << "each exception is handed over once";
    EXPECT_EQ(app.handled[0].sender, &form.Button1);
    EXPECT_EQ(app.handled[0].type, c.type);
    if (c.shown != nullptr) {
      EXPECT_EQ(app.shown, std::vector<std::string>{c.shown});
    } else {
      EXPECT_TRUE(app.shown.empty()) << "EAbort is never shown";
    }
  }
  // The window still works after all that.
  int clicks = 0;
  form.Button1.OnClick = [&](Control*) { ++clicks; };
  Click(form.Button1);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(IsWindow(form.Handle()));
}

// A handler of HandleException that fails itself must not take the program down.
TEST(Toolkit, AFailingExceptionHandlerIsContained) {
  class Throwing : public Application {
   public:
    int calls = 0;
    void HandleException(Control*) override {
      ++calls;
      throw std::runtime_error("handler broke");
    }
  } app;
  TestForm form;
  form.Button1.OnClick = [](Control*) { throw Exception("first"); };
  Click(form.Button1);
  EXPECT_EQ(app.calls, 1);
  EXPECT_TRUE(IsWindow(form.Handle()));
}

// The default ShowException: a message box captioned with the application's title
// and holding the message. A watcher thread reads it and closes it.
TEST(Toolkit, ShowExceptionShowsAMessageBoxWithTheMessage) {
  RecordingApplication app;
  app.show_for_real = true;
  app.SetTitle("ToolkitTitle");
  TestForm form;
  form.Show();
  std::atomic<bool> done{false};
  std::string caption, text;
  std::thread watcher([&] {
    for (int i = 0; i < 1200 && !done; ++i) {
      HWND box = FindOwnDialog();
      if (box != nullptr) {
        char buf[256] = {};
        GetWindowTextA(box, buf, sizeof buf);
        caption = buf;
        EnumChildWindows(box, StaticText, reinterpret_cast<LPARAM>(&text));
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return;
      }
      Sleep(50);
    }
  });
  form.Button1.OnClick = [](Control*) { throw EPrinter("The printer is not ready"); };
  Click(form.Button1);  // returns when the box is closed
  done = true;
  watcher.join();
  EXPECT_EQ(caption, "ToolkitTitle");
  EXPECT_EQ(text, "The printer is not ready");
}

TEST(Toolkit, LabelTakesTheSizeOfItsText) {
  Application app;
  TestForm form;
  RECT r0 = form.Label1.BoundsRect();
  EXPECT_EQ(r0.left, 10);
  EXPECT_EQ(r0.top, 50);
  EXPECT_GT(r0.right - r0.left, 10) << "grown from its designed size to its text";
  form.Label1.SetText("A much longer caption than before");
  RECT r1 = form.Label1.BoundsRect();
  EXPECT_GT(r1.right - r1.left, 2 * (r0.right - r0.left));
  EXPECT_EQ(r1.left, 10);
  EXPECT_EQ(r1.bottom - r1.top, r0.bottom - r0.top);
  FontSpec big = form.Label1.Font();
  big.Name = "Tahoma";
  big.Height = 30;
  form.Label1.SetFont(big);
  RECT r2 = form.Label1.BoundsRect();
  EXPECT_GT(r2.bottom - r2.top, r1.bottom - r1.top);
  form.Label1.SetText("");
  RECT r3 = form.Label1.BoundsRect();
  EXPECT_EQ(r3.right - r3.left, 0);
  EXPECT_EQ(r3.bottom - r3.top, r2.bottom - r2.top) << "an empty label keeps one line's height";
  // An ampersand is shown, not taken as an accelerator.
  form.Label1.SetText("A&B");
  EXPECT_EQ(form.Label1.Text(), "A&B");
}

TEST(Toolkit, MemoAppendsLinesAfterWhateverIsThere) {
  Application app;
  TestForm form;
  Memo& m = form.Memo1;
  EXPECT_EQ(m.Text(), "");
  EXPECT_TRUE(m.Lines().empty());
  m.Append("one");
  m.Append("");
  m.Append("three");
  EXPECT_EQ(m.Text(), "one\r\n\r\nthree\r\n");
  EXPECT_EQ(m.Lines(), (std::vector<std::string>{"one", "", "three"}));
  // Text the user typed without a final line break gets one before the new line.
  m.SetText("typed");
  m.Append("next");
  EXPECT_EQ(m.Text(), "typed\r\nnext\r\n");
  m.Clear();
  EXPECT_EQ(m.Text(), "");
  // Longer than an edit control's default limit of 30000 characters.
  std::string line(99, 'x');
  for (int i = 0; i < 400; ++i) m.Append(line);
  EXPECT_EQ(m.Lines().size(), 400u);
  EXPECT_EQ(m.Text().size(), 400u * 101u);
}

TEST(Toolkit, PrinterObjectListsTheQueuesAndFollowsTheDefault) {
  Printer& p = Printer::Instance();
  p.Refresh();
  const auto& list = p.Printers();
  for (const char* q : {"CVTestLaser", "CVTestDeskjet", "CVTestRaw"}) {
    SCOPED_TRACE(q);
    EXPECT_NE(std::find(list.begin(), list.end(), q), list.end());
  }
  EXPECT_EQ(Printer::DefaultPrinterName(), "CVTestLaser");
  const int raw = static_cast<int>(std::find(list.begin(), list.end(), "CVTestRaw") - list.begin());
  p.SetPrinterIndex(raw);
  EXPECT_EQ(p.PrinterIndex(), raw);
  PrinterDeviceNames n = p.GetPrinter();
  EXPECT_EQ(n.Device, "CVTestRaw");
  EXPECT_FALSE(n.Port.empty());
  EXPECT_FALSE(n.Driver.empty());
  p.SetToDefaultPrinter();
  EXPECT_EQ(list[static_cast<std::size_t>(p.PrinterIndex())], "CVTestLaser");
  EXPECT_EQ(p.GetPrinter().Device, "CVTestLaser");
  for (int bad : {-2, static_cast<int>(list.size()), 1000}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(p.SetPrinterIndex(bad), EPrinter);
  }
  EXPECT_EQ(p.GetPrinter().Device, "CVTestLaser") << "a bad index leaves the current printer";
  // A printer the list does not hold cannot become current.
  EXPECT_THROW(p.SetPrinter({"NoSuchQueue", "x", "y"}, nullptr), EPrinter);
}

}  // namespace
