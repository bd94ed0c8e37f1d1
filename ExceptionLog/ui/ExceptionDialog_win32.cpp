// The presentation loop, the message box and the detailed dialog with its pages.
#include "ExceptionLog/ui/ExceptionDialog.h"

#include <windows.h>

#include <commctrl.h>
#include <richedit.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ExceptionLog/base/Guard.h"
#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/manager/ExceptionManager.h"
#include "ExceptionLog/debug/modules/ModuleList.h"
#include "ExceptionLog/ui/DetailRows.h"
#include "ExceptionLog/ui/DialogChrome.h"
#include "ExceptionLog/ui/DialogBitmaps.h"
#include "ExceptionLog/ui/DialogLayout.h"
#include "ExceptionLog/ui/DialogSettings.h"
#include "ExceptionLog/ui/ListViewItems.h"
#include "ExceptionLog/ui/RichText.h"
#include "runtime/ModalDialog.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// Control ids of the templates.
enum : int {
  // The ids the templates give their controls. idOk is 2, the value of IDCANCEL, so the OK button
  // and Escape arrive as the same command.
  idOk = 2, idTerminate = 3, idDetails = 4, idCustom = 5,
  idMessage = 101, idPageHeader = 102, idPageBody = 103,
  idTabs = 1000, idFrameLine = 2000, idSend = 3000, idScreenshot = 4000, idCopy = 5000,
};

// MB_SERVICE_NOTIFICATION needs a null owner, so each box made with these flags is shown with
// nullptr as its owner.
constexpr UINT kMessageBoxFlags = MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION;

// The dialogs' error sink.
void InternalError(const std::exception_ptr& error) { ReportDialogError("Dialog", error); }

// ---------------------------------------------------------------- the settings file

std::string WindowsFolderSettings() {
  char folder[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
  // GetWindowsDirectoryA returns 0 on failure, or the needed size when the buffer is too small.
  // Both cases give an empty folder rather than a cut path.
  return PathInFolder(std::string(folder, n < MAX_PATH ? n : 0), "Corvane.ini");
}

std::string FallbackSettings() {
  // The fallback lives in a "Corvane" folder under the user's profile.
  return PathInFolder(PathInFolder(SystemPlatform().Environment("UserProfile"), "Corvane"), "Corvane.ini");
}

// The file the settings live in: the Windows folder's when it can be written there,
// else the fallback folder's.
std::string SettingsFile() {
  const std::string main = WindowsFolderSettings();
  // Only the Windows folder's file is tested; the fallback is taken without a test, and
  // WriteSettings creates its folder.
  if (SystemPlatform().CanUse(main, false)) return main;
  return FallbackSettings();
}

std::string ReadSettingsText() {
  // The file in use is read first, then the Windows folder's. The first readable one wins, a file
  // error moves on to the next, and none gives an empty text, which parses to all defaults. When
  // the file in use is the Windows folder's, that file is simply tried twice.
  for (const std::string& file : {SettingsFile(), WindowsFolderSettings()}) {
    try {
      if (SystemPlatform().CanUse(file, true)) return SystemPlatform().ReadWholeFile(file);
    } catch (const EFileError&) {
    }
  }
  return {};
}

void WriteSettings(const TDialogSettings& settings, TSettingsPart part) {
  const std::string file = SettingsFile();
  try {
    std::string text;
    // The current text is read so that keys this write does not touch survive.
    if (SystemPlatform().CanUse(file, true)) text = SystemPlatform().ReadWholeFile(file);
    // The folder is made before writing, because the fallback folder may not exist yet.
    SystemPlatform().MakeFolders(std::string(FolderOf(file)));
    SystemPlatform().WriteWholeFile(file, WriteDialogSettings(text, settings, part));
  } catch (const EFileError&) {
    // Settings that cannot be kept are not worth a warning: the defaults serve.
  }
}

// ---------------------------------------------------------------- measuring

SIZE TextSize(HWND wnd, HFONT font, const std::string& text, int wrapWidth = 0) {
  HDC dc = User32().GetDC(wnd);
  HGDIOBJ old = Gdi32().SelectObject(dc, font);
  // DT_CALCRECT only measures: it widens or lowers the rect to the text and draws nothing. With no
  // wrap width, the 100000 limit keeps each line whole, so cx is the widest line. With one,
  // DT_WORDBREAK wraps and cy is the wrapped height.
  RECT r{0, 0, wrapWidth > 0 ? wrapWidth : 100000, 0};
  User32().DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CALCRECT | DT_NOPREFIX | (wrapWidth > 0 ? DT_WORDBREAK : 0));
  Gdi32().SelectObject(dc, old);
  User32().ReleaseDC(wnd, dc);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// The width of one line of text as the font advances over it, trailing blanks included.
int LineWidth(HWND wnd, HFONT font, const std::string& text) {
  HDC dc = User32().GetDC(wnd);
  HGDIOBJ old = Gdi32().SelectObject(dc, font);
  SIZE size{};
  // GetTextExtentPoint32A treats line breaks as ordinary characters, so this suits one line only.
  Gdi32().GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  Gdi32().SelectObject(dc, old);
  User32().ReleaseDC(wnd, dc);
  return size.cx;
}

// The window property that holds the list's previous window procedure while ListWantsEnter
// subclasses it.
constexpr const char* kListProcProp = "CorvaneListProc";

// Subclass procedure for the list pages. Asking for all keys when Enter comes makes the dialog
// manager pass Enter to the list, which raises NM_RETURN, instead of pressing the default button.
// Without a stored procedure it falls back to the default window procedure.
LRESULT CALLBACK ListWantsEnter(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  const auto previous = reinterpret_cast<WNDPROC>(User32().GetPropA(wnd, kListProcProp));
  if (previous == nullptr) return User32().DefWindowProcA(wnd, msg, wp, lp);
  if (msg == WM_GETDLGCODE && wp == VK_RETURN)
    return User32().CallWindowProcA(previous, wnd, msg, wp, lp) | DLGC_WANTALLKEYS;
  // On the list's last message the subclass is removed and the property dropped before the
  // previous procedure handles the message.
  if (msg == WM_NCDESTROY) {
    User32().SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    User32().RemovePropA(wnd, kListProcProp);
  }
  return User32().CallWindowProcA(previous, wnd, msg, wp, lp);
}

void Place(HWND wnd, const TRect& r) { User32().MoveWindow(wnd, r.Left, r.Top, r.Width, r.Height, TRUE); }

// ---------------------------------------------------------------- templates

constexpr DWORD kFlatButton = BS_FLAT;

// Places are in dialog units and only seed the controls. ApplyLayout and Relayout move them, OK's
// height is read back as the row's button height, and the order of AddItem gives the tab order.
DialogTemplate DetailedTemplate() {
  // Visible: shown as soon as it is made, so its first paint comes before any timer.
  DialogTemplate t(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_CLIPCHILDREN,
                   WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, 473, 248, "ERROR");
  t.AddItem(DialogItemClass::Static, idMessage, "Text", WS_VISIBLE | SS_NOPREFIX, 34, 5, 432, 30);
  t.AddItem(WC_TABCONTROLA, idTabs, "", WS_VISIBLE | WS_TABSTOP | WS_CLIPCHILDREN, 7, 40, 462, 151,
            WS_EX_CONTROLPARENT);
  // The etched line is hidden in OnInit and never placed.
  t.AddItem(DialogItemClass::Static, idFrameLine, "", SS_ETCHEDHORZ, 134, 219, 208, 2);
  t.AddItem(DialogItemClass::Button, idTerminate, "Kill", WS_VISIBLE | WS_TABSTOP | kFlatButton, 11, 195, 50, 15);
  t.AddItem(DialogItemClass::Button, idCustom, "Help", WS_VISIBLE | WS_TABSTOP | kFlatButton, 77, 195, 50, 15);
  t.AddItem(DialogItemClass::Button, idOk, "OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON | kFlatButton, 212, 196,
            50, 15);
  t.AddItem(DialogItemClass::Button, idDetails, "Details", WS_VISIBLE | WS_TABSTOP | kFlatButton, 316, 196, 50, 15);
  t.AddItem(DialogItemClass::Button, idSend, "Send an email to the program author",
            WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 7, 223, 130, 8);
  t.AddItem(DialogItemClass::Button, idScreenshot, "Attach a screenshot", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 19,
            233, 146, 8);
  // BS_LEFTTEXT with BS_RIGHT puts the box at the right end of its text.
  t.AddItem(DialogItemClass::Button, idCopy, "Copy to clipboard",
            WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_RIGHT, 152, 223, 145, 8);
  return t;
}

// A child page: a header and a rich edit (text pages) or a report list (list pages).
DialogTemplate PageTemplate(bool list) {
  // List pages are 155 units high, text pages 168; Relayout fits both to the tab's display area
  // anyway.
  DialogTemplate t(WS_CHILD | DS_CONTROL | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT, 473, list ? 155 : 168, "");
  t.AddItem(DialogItemClass::Static, idPageHeader, "Informations", WS_VISIBLE | SS_NOPREFIX, 3, 2, 462, 8);
  if (list)
    t.AddItem(WC_LISTVIEWA, idPageBody, "",
              WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_OWNERDRAWFIXED | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
              3, 12, 462, 134);
  else
    t.AddItem("RICHEDIT", idPageBody, "",
              WS_VISIBLE | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, 4, 15,
              462, 146);
  return t;
}

// ---------------------------------------------------------------- the detailed dialog

// What both exception dialogs decide their parts from.
TDialogFacts DialogFactsOf(const TPresentation& p) {
  // Options must not be null. The values are read once, when a dialog is built.
  const TCorvaneModuleOptions& o = *p.Options;
  TDialogFacts facts;
  facts.EmailSendMode = o.EmailSendMode();
  facts.WebSendMode = o.WebSendMode();
  facts.Duplicate = p.Duplicate;
  facts.DialogOptions = o.DialogOptions();
  facts.SendOptions = o.SendOptions();
  facts.LogOptions = o.LogOptions();
  facts.SupportUrl = o.SupportUrl();
  facts.TerminateAction = o.TerminateAction();
  facts.TerminateAfterErrors = o.TerminateAfterErrors();
  facts.ErrorCount = p.ErrorCount;
  return facts;
}

// The detailed dialog. Collapsed, it shows the exception message and the button row. Expanded, it
// shows the tabs with one page at a time. OnInit decides what is offered, ApplyLayout switches
// between the two shapes, Relayout places the controls on each resize, and Close copies the boxes
// into the choices and saves the place and column widths.
class TDetailedDialog : public ModalDialog {
 public:
  TDetailedDialog(TPresentation& p, bool fromDetailsLink)
      : ModalDialog(DetailedTemplate()), p_(p), options_(*p.Options), fromLink_(fromDetailsLink) {
    SetErrorSink(&InternalError);
    facts_ = DialogFactsOf(p);
    offer_ = DecideOffer(facts_);
    // Read here so that ApplyLayout has the stored place and the list pages their column widths.
    settings_ = ParseDialogSettings(ReadSettingsText());
  }
  // The GDI objects go once the windows that use them are gone.
  ~TDetailedDialog() override {
    // ClosePage first: it stores the open list's column widths and destroys the page before the
    // brushes it paints with are deleted.
    ClosePage();
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(error_), static_cast<HGDIOBJ>(background_), static_cast<HGDIOBJ>(white_)})
      if (o != nullptr) Gdi32().DeleteObject(o);
  }

  // ShowPresentation reads this after Execute; a dialog never painted is replaced by the message
  // box.
  bool Painted() const noexcept { return timers_.Painted(); }

 protected:
  bool OnInit() override;
  INT_PTR OnMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

 private:
  std::string Text(TCustomText text, int offset = 0) const {
    // offset picks a later text in the numbering, as the list columns do: StackAddress plus 0..5
    // are the six call-stack headers.
    return options_.GetCustomText(static_cast<std::size_t>(text) + static_cast<std::size_t>(offset));
  }
  bool Flat() const { return HasBit(facts_.DialogOptions, DialogOption::OwnGraphicStyle); }
  void ApplyLayout();
  void Relayout();
  void OpenPage(int tab);
  void ClosePage();
  void FillListPage(HWND list, int page);
  void SaveCoordinates();
  void Close(INT_PTR result);
  void ActivateStackRow(int item);
  RECT LinkRect() const;

  static INT_PTR CALLBACK PageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);
  INT_PTR PageMessage(HWND wnd, UINT msg, WPARAM wp, LPARAM lp);

  TPresentation& p_;
  const TCorvaneModuleOptions& options_;
  bool fromLink_;
  TDialogFacts facts_;
  TDialogOffer offer_;
  TDialogSettings settings_;
  std::unique_ptr<TDialogFonts> fonts_;
  HBITMAP error_ = nullptr;
  HBRUSH background_ = nullptr, white_ = nullptr;
  std::vector<int> pages_;
  HWND page_ = nullptr;
  int pageNumber_ = -1;
  std::unique_ptr<TListViewItems> items_;
  std::vector<TDetailRow> stackRows_;
  bool expanded_ = false;
  bool showTerminate_ = false;
  int band_ = 0;
  int dpi_ = 96;
  // Set by a restore-size while expanded. Only then is the window's own rectangle saved; otherwise
  // the stored place is kept.
  bool sizeRecorded_ = false;
  // 1 normal, 3 maximised, 6 minimised, as WM_SIZE last reported.
  int windowState_ = 1;
  TDialogTimers timers_;
  TFlatCaption flatCaption_;
};

// Lays out the button row again to learn the link's top, then right-aligns the measured URL 8
// design pixels from the client's right edge. It is called on every paint, click and cursor test,
// so it follows each resize.
RECT TDetailedDialog::LinkRect() const {
  RECT client{};
  User32().GetClientRect(Handle(), &client);
  TButtonRowInput in;
  in.ClientWidth = client.right;
  in.ClientHeight = client.bottom;
  in.Band = band_;
  in.OfferCopy = offer_.Copy;
  in.Dpi = dpi_;
  const TButtonRow row = LayoutButtonRow(in);
  const std::string url = TrimText(facts_.SupportUrl);
  const SIZE size = TextSize(Handle(), fonts_->LinkFont, url);
  return RECT{client.right - ScaleToDpi(8, dpi_) - size.cx, row.LinkTop, client.right - ScaleToDpi(8, dpi_),
              row.LinkTop + size.cy};
}

bool TDetailedDialog::OnInit() {
  HWND wnd = Handle();
  HDC screen = User32().GetDC(nullptr);
  // The screen's vertical dots per inch; every design pixel of this dialog is scaled by it.
  dpi_ = Gdi32().GetDeviceCaps(screen, LOGPIXELSY);
  User32().ReleaseDC(nullptr, screen);
  ApplyCaptionStyle(wnd, facts_.DialogOptions, Flat());
  band_ = BandHeight(offer_, dpi_);
  // The classic dialog's details link, or DialogOptions, opens the dialog expanded.
  expanded_ = fromLink_ || HasBit(facts_.DialogOptions, DialogOption::OpenWithDetails);
  error_ = MakeDialogBitmap(TDialogBitmap::Error);
  background_ = Gdi32().CreateSolidBrush(Flat() ? kFlatGrey : User32().GetSysColor(COLOR_BTNFACE));
  white_ = Gdi32().CreateSolidBrush(RGB(255, 255, 255));
  fonts_ = std::make_unique<TDialogFonts>();
  for (int id : {idMessage, idOk, idTerminate, idDetails, idCustom, idSend, idScreenshot, idCopy, idTabs})
    User32().SendMessageA(Item(id), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Message), FALSE);
  // The buttons are flat only in the library's own style.
  if (!Flat())
    for (int id : {idOk, idTerminate, idDetails, idCustom})
      User32().SetWindowLongA(Item(id), GWL_STYLE, User32().GetWindowLongA(Item(id), GWL_STYLE) & ~static_cast<LONG>(BS_FLAT));

  SetItemText(idOk, Text(TCustomText::OkButton));
  // TerminateAction 1 means terminate; any other value means restart, as the request set on the
  // button's command does.
  SetItemText(idTerminate, Text(facts_.TerminateAction == 1 ? TCustomText::TerminateButton : TCustomText::RestartButton));
  SetItemText(idCustom, Text(TCustomText::CustomButton));
  SetItemText(idSend, Text(TCustomText::SendBox));
  SetItemText(idCopy, Text(TCustomText::CopyBox));
  SetItemText(idScreenshot, Text(TCustomText::ScreenshotBox));
  User32().SetWindowTextA(wnd, Text(TCustomText::ErrorCaption).c_str());
  flatCaption_.Attach(wnd, fonts_->Caption, Flat());
  showTerminate_ = OfferTerminate(facts_);

  TDialogChoices& results = *p_.Choices;
  // The send box starts ticked only when the handling still wants to send and DialogOptions ticks
  // it. The screenshot box starts as the previous dialog left it, again only with its bit set.
  DialogCheckBox(wnd, idSend).SetChecked(results.SendChosen && HasBit(facts_.DialogOptions, DialogOption::SendTicked));
  DialogCheckBox(wnd, idScreenshot)
      .SetChecked(results.ScreenshotChosen && HasBit(facts_.DialogOptions, DialogOption::ScreenshotTicked));
  DialogCheckBox(wnd, idCopy).SetChecked(false);
  // The screenshot box is usable only while the send box is ticked; the idSend command keeps this
  // so afterwards.
  User32().EnableWindow(Item(idScreenshot), DialogCheckBox(wnd, idSend).Checked());
  User32().ShowWindow(Item(idSend), offer_.Send ? SW_SHOW : SW_HIDE);
  // No screenshot box without the send box.
  User32().ShowWindow(Item(idScreenshot), offer_.Send && offer_.Screenshot ? SW_SHOW : SW_HIDE);
  User32().ShowWindow(Item(idCopy), offer_.Copy ? SW_SHOW : SW_HIDE);
  User32().ShowWindow(Item(idTerminate), showTerminate_ ? SW_SHOW : SW_HIDE);
  User32().ShowWindow(Item(idCustom), HasBit(facts_.DialogOptions, DialogOption::ShowCustomButton) ? SW_SHOW : SW_HIDE);
  // Opened from the classic dialog's link, the dialog stays expanded, so the Details button is
  // hidden.
  User32().ShowWindow(Item(idDetails),
             HasBit(facts_.DialogOptions, DialogOption::ShowContentsLink) && !fromLink_ ? SW_SHOW : SW_HIDE);
  User32().ShowWindow(Item(idFrameLine), SW_HIDE);

  // Indexed by page number, in TDetailPage order.
  static constexpr TCustomText kTabTexts[6] = {TCustomText::GeneralCaption, TCustomText::CallStackCaption, TCustomText::ModulesCaption, TCustomText::ProcessesCaption, TCustomText::AssemblerCaption, TCustomText::CpuCaption};
  pages_ = DetailPages(facts_.LogOptions);
  DialogTab tabs(wnd, idTabs);
  for (int page : pages_) tabs.Add(Text(kTabTexts[page]));
  // StartTab returns a tab index, and 0 when the asked page has no tab.
  const int start = StartTab(options_.DetailsStartPage(), facts_.LogOptions);

  User32().SetFocus(Item(idOk));
  // OpenPage sizes the page to the tab control still at its template size; ApplyLayout's Relayout
  // then fits it to the real one.
  OpenPage(start);
  tabs.Select(start);
  ApplyLayout();
  timers_.Start(wnd, options_.AutoCloseSeconds(), facts_.DialogOptions);
  // The dialog manager leaves the focus on OK.
  return false;  // the focus is set
}

void TDetailedDialog::ApplyLayout() {
  HWND wnd = Handle();
  // Measure buttons: the largest of 75 and the texts with one extra "O".
  DWORD style = static_cast<DWORD>(User32().GetWindowLongA(wnd, GWL_STYLE));
  // Expanded gains a sizing frame and a maximise box, plus the system menu in the standard look;
  // collapsed loses the frame and the box.
  if (expanded_) {
    SetItemText(idDetails, "<< " + Text(TCustomText::DetailsButton));
    // Expanded, the top line explains the pages; collapsed, it shows the exception's message.
    SetItemText(idMessage, Text(TCustomText::ErrorExplanation));
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (!Flat()) style |= WS_SYSMENU;
  } else {
    SetItemText(idDetails, Text(TCustomText::DetailsButton) + " >>");
    SetItemText(idMessage, p_.Message);
    style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  }
  User32().SetWindowLongA(wnd, GWL_STYLE, static_cast<LONG>(style));
  // SWP_FRAMECHANGED makes the changed frame style take effect without moving or resizing.
  User32().SetWindowPos(wnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  User32().ShowWindow(Item(idTabs), expanded_ ? SW_SHOW : SW_HIDE);
  const int screenW = User32().GetSystemMetrics(SM_CXSCREEN), screenH = User32().GetSystemMetrics(SM_CYSCREEN);
  if (expanded_) {
    // The stored Left and Top are used only when both are present; otherwise the window is
    // centred.
    const TRect r = ExpandedPlacement(settings_.Width, settings_.Height, settings_.Left.value_or(0),
                                      settings_.Top.value_or(0), !settings_.Left || !settings_.Top, band_, screenW,
                                      screenH);
    User32().MoveWindow(wnd, r.Left, r.Top, r.Width, r.Height, TRUE);
    // Maximised after the move, so a restore returns to the stored size.
    if (settings_.WindowsState == 3) User32().ShowWindow(wnd, SW_MAXIMIZE);
  } else {
    TCollapsedInput in;
    const int frameW = User32().GetSystemMetrics(SM_CXFIXEDFRAME), frameH = User32().GetSystemMetrics(SM_CYFIXEDFRAME);
    in.FrameWidth = frameW;
    in.FrameHeight = frameH;
    // The flat look paints a small caption, so the small caption height is measured there.
    in.CaptionHeight = User32().GetSystemMetrics(Flat() ? SM_CYSMCAPTION : SM_CYCAPTION);
    in.ScreenWidth = screenW;
    in.ScreenHeight = screenH;
    in.Band = band_;
    in.Dpi = dpi_;
    // The message plus one line of the two box texts, so that the collapsed window is also wide
    // enough for the band's boxes.
    const std::string measured = p_.Message + "\r\n" + Text(TCustomText::SendBox) + "    " + Text(TCustomText::CopyBox);
    in.WidestLine = TextSize(wnd, fonts_->Message, measured).cx;
    // The height is measured wrapped at the limit CollapsedTextLimit derives from the unwrapped
    // widest line and the other fields set above.
    in.TextHeight = TextSize(wnd, fonts_->Message, measured, CollapsedTextLimit(in)).cy;
    const TCollapsedLayout l = CollapsedLayout(in);
    User32().MoveWindow(wnd, l.Window.Left, l.Window.Top, l.Window.Width, l.Window.Height, TRUE);
  }
  Relayout();
}

// Places every control from the current client size. It runs on each WM_SIZE, page change and
// expand or collapse.
void TDetailedDialog::Relayout() {
  HWND wnd = Handle();
  RECT client{};
  User32().GetClientRect(wnd, &client);
  TButtonRowInput in;
  in.ClientWidth = client.right;
  in.ClientHeight = client.bottom;
  std::vector<int> widths;
  // Both the terminate and the restart text are measured, so the shared button width does not
  // depend on the action.
  for (TCustomText t : {TCustomText::OkButton, TCustomText::TerminateButton, TCustomText::RestartButton, TCustomText::DetailsButton, TCustomText::CustomButton})
    widths.push_back(TextSize(wnd, fonts_->Message, Text(t) + "O").cx);
  in.ButtonWidth = ButtonWidth(widths);
  RECT button{};
  User32().GetWindowRect(Item(idOk), &button);
  // The row takes its button height from OK's current height.
  in.ButtonHeight = button.bottom - button.top;
  in.Band = band_;
  in.ShowTerminate = showTerminate_;
  in.ShowCustom = HasBit(facts_.DialogOptions, DialogOption::ShowCustomButton);
  in.ShowDetails = HasBit(facts_.DialogOptions, DialogOption::ShowContentsLink) && !fromLink_;
  in.OfferCopy = offer_.Copy;
  in.Dpi = dpi_;
  const TButtonRow row = LayoutButtonRow(in);
  // Hidden buttons are not moved.
  if (in.ShowTerminate) Place(Item(idTerminate), row.Terminate);
  if (in.ShowCustom) Place(Item(idCustom), row.Custom);
  Place(Item(idOk), row.Ok);
  if (in.ShowDetails) Place(Item(idDetails), row.Details);
  Place(Item(idSend), row.SendBox);
  Place(Item(idCopy), row.CopyBox);
  Place(Item(idScreenshot), row.ScreenshotBox);
  Place(Item(idMessage), row.Message);
  Place(Item(idTabs), row.Tabs);
  if (page_ != nullptr) {
    const RECT display = DialogTab(wnd, idTabs).DisplayRect(Item(idTabs));
    // The page covers the tab's display area widened 3 pixels to the left and 1 upwards. The
    // header is 14 design pixels high; the body fills the rest below 20 pixels, never below 0 in a
    // tiny window.
    const int w = display.right - display.left + 3, h = display.bottom - display.top + 1;
    User32().MoveWindow(page_, display.left - 3, display.top - 1, w, h, TRUE);
    User32().MoveWindow(User32().GetDlgItem(page_, idPageHeader), 3, 2, w - 8, ScaleToDpi(14, dpi_), TRUE);
    User32().MoveWindow(User32().GetDlgItem(page_, idPageBody), 3, 20, std::max(w - 8, 0), std::max(h - 24, 0), TRUE);
  }
  // The whole client is repainted, because the bitmap and the link are painted, not controls.
  User32().InvalidateRect(wnd, nullptr, TRUE);
}

// Closes the current page first, which saves its column widths, then builds a new child dialog for
// the tab. A tab outside the page list leaves no page open.
void TDetailedDialog::OpenPage(int tab) {
  ClosePage();
  if (tab < 0 || tab >= static_cast<int>(pages_.size())) return;
  pageNumber_ = pages_[static_cast<std::size_t>(tab)];
  const bool list = pageNumber_ == dpCallStack || pageNumber_ == dpModules || pageNumber_ == dpProcesses;
  const DialogTemplate t = PageTemplate(list);
  // The tab control is the page's parent; this goes along as the init parameter that PageProc
  // stores.
  page_ = User32().CreateDialogIndirectParamA(GetModuleHandleA(nullptr), t.Data(), Item(idTabs), &TDetailedDialog::PageProc,
                                     reinterpret_cast<LPARAM>(this));
  if (page_ == nullptr) return;
  HWND body = User32().GetDlgItem(page_, idPageBody);
  User32().SendMessageA(User32().GetDlgItem(page_, idPageHeader), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Bold), FALSE);
  static constexpr TCustomText kHeaders[6] = {TCustomText::GeneralHeader, TCustomText::CallStackHeader, TCustomText::ModulesHeader,
                                              TCustomText::ProcessesHeader, TCustomText::AssemblerHeader, TCustomText::CpuHeader};
  User32().SetDlgItemTextA(page_, idPageHeader, Text(kHeaders[pageNumber_]).c_str());
  if (list) {
    // Enter belongs to the list (it activates the row), not to the dialog's OK.
    User32().SetPropA(body, kListProcProp,
             reinterpret_cast<HANDLE>(User32().SetWindowLongPtrA(body, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ListWantsEnter))));
    User32().SendMessageA(body, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->List), FALSE);
    User32().SendMessageA(body, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    FillListPage(body, pageNumber_);
  } else {
    User32().SendMessageA(body, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Fixed), FALSE);
    User32().SendMessageA(body, EM_SETBKGNDCOLOR, 0, RGB(255, 255, 255));
    TRichFont font;
    font.Charset = fonts_->Charset;
    font.Face = fonts_->FixedFace;
    font.BaseSize = fonts_->BaseSize;
    // Tab stops for the dump, in twips: 15 twips per pixel at 96 dots per inch. With 21 dashes 168
    // pixels wide that is 2520 twips.
    font.DumpTabTwips = TextSize(body, fonts_->Fixed, std::string(21, '-')).cx * 15;
    std::string text = p_.GeneralText;
    TRichPage kind = TRichPage::General;
    // The General page shows the prepared text. Assembler and CPU build their blocks from the
    // report data and stay empty without it.
    if (pageNumber_ == dpAssembler) {
      kind = TRichPage::Assembler;
      text = p_.Data != nullptr ? AssemblerBlock(*p_.Data, p_.Settings) : std::string();
    } else if (pageNumber_ == dpCpu) {
      kind = TRichPage::Cpu;
      text = p_.Data != nullptr ? CpuBlock(*p_.Data, p_.Settings) : std::string();
    }
    DialogRichEdit(page_, idPageBody).SetRichText(BuildPageRichText(kind, text, font));
  }
  Relayout();
  User32().ShowWindow(page_, SW_SHOW);
}

// Column headers are consecutive custom texts and take their widths from the stored settings; the
// rows then go in through a new TListViewItems.
void TDetailedDialog::FillListPage(HWND list, int page) {
  DialogListView view(list);
  std::vector<TDetailRow> rows;
  if (page == dpCallStack) {
    // Six call-stack columns, only the line column right-aligned.
    for (int i = 0; i < 6; ++i)
      view.AddColumn(Text(TCustomText::StackAddress, i), settings_.Col[static_cast<std::size_t>(i)],
                     i == 5 ? LVCFMT_RIGHT : LVCFMT_LEFT);
    // Without data, an earlier page's stackRows_ are shown again.
    if (p_.Data != nullptr) stackRows_ = CallStackRows(*p_.Data, p_.Settings);
    rows = stackRows_;
  } else if (page == dpModules) {
    // Column order Handle, Name, Description, Version, Size, Modified, Path; the
    // widths are stored by item (ColMod5 the path, ColMod6 the time).
    static constexpr int kWidthOf[7] = {0, 1, 2, 3, 4, 6, 5};
    // kWidthOf maps a column to its stored width: the Modified column (5) takes ColMod6.
    for (int i = 0; i < 7; ++i)
      view.AddColumn(Text(TCustomText::ModuleHandle, i), settings_.ColMod[static_cast<std::size_t>(kWidthOf[i])],
                     i == 3 || i == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT);
    if (p_.Data != nullptr) rows = ModuleRows(*p_.Data);
  } else {
    for (int i = 0; i < 8; ++i)
      view.AddColumn(Text(TCustomText::ProcessId, i), settings_.ColPro[static_cast<std::size_t>(i)],
                     i == 3 || i == 4 || i == 5 || i == 6 ? LVCFMT_RIGHT : LVCFMT_LEFT);
    if (p_.Data != nullptr) rows = ProcessRows(*p_.Data);
  }
  // Replaces any earlier page's records; ClosePage has already dropped them.
  items_ = std::make_unique<TListViewItems>(list);
  // Redrawing off while the rows go in: with it on, each insert repaints the list.
  view.SetRedraw(false);
  for (const TDetailRow& r : rows) items_->AddRow(r.Cells, r.Title, r.IsHeader, r.HeaderFlags, r.Icon);
  view.SetRedraw(true);
}

// Reads each column's width back and stores it under its stored index, then writes only that
// page's widths. Text pages store nothing.
void TDetailedDialog::ClosePage() {
  if (page_ == nullptr) return;
  HWND list = User32().GetDlgItem(page_, idPageBody);
  DialogListView view(list);
  const auto widths = [&view](auto& store, const int* order) {
    // store[order[i]] takes the width of column i, so the modules' column 5 goes back to ColMod6,
    // the reverse of FillListPage.
    for (std::size_t i = 0; i < store.size(); ++i) store[static_cast<std::size_t>(order[i])] = view.ColumnWidth(static_cast<int>(i));
  };
  static constexpr int kSame[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  static constexpr int kModuleOrder[7] = {0, 1, 2, 3, 4, 6, 5};
  if (pageNumber_ == dpCallStack) {
    widths(settings_.Col, kSame);
    WriteSettings(settings_, TSettingsPart::CallStackColumns);
  } else if (pageNumber_ == dpModules) {
    widths(settings_.ColMod, kModuleOrder);
    WriteSettings(settings_, TSettingsPart::ModuleColumns);
  } else if (pageNumber_ == dpProcesses) {
    widths(settings_.ColPro, kSame);
    WriteSettings(settings_, TSettingsPart::ProcessColumns);
  }
  // The row records go before the list window they describe.
  items_.reset();
  User32().DestroyWindow(page_);
  page_ = nullptr;
  pageNumber_ = -1;
}

void TDetailedDialog::SaveCoordinates() {
  // Only a size the user restored or dragged while expanded is taken from the window. A maximised
  // or untouched window writes its state alone. Height leaves out the band, which
  // ExpandedPlacement adds back: 520 outer with a band of 34 is stored as 486.
  if (sizeRecorded_ && windowState_ == 1) {
    RECT r{};
    User32().GetWindowRect(Handle(), &r);
    settings_.Width = r.right - r.left;
    settings_.Height = r.bottom - r.top - band_;
    settings_.Left = r.left;
    settings_.Top = r.top;
  }
  settings_.WindowsState = windowState_;
  WriteSettings(settings_, sizeRecorded_ && windowState_ == 1 ? TSettingsPart::Coordinates : TSettingsPart::StateOnly);
}

// Reads the boxes before the window goes. SendChosen and CopyChosen count only when offered;
// ScreenshotDropped means the box was offered and left unticked. The expanded place is saved and
// the page closed, which saves its widths, before the dialog ends.
void TDetailedDialog::Close(INT_PTR result) {
  TDialogChoices& results = *p_.Choices;
  results.SendChosen = offer_.Send && DialogCheckBox(Handle(), idSend).Checked();
  results.ScreenshotChosen = DialogCheckBox(Handle(), idScreenshot).Checked();
  results.ScreenshotDropped = offer_.Screenshot && !results.ScreenshotChosen;
  results.CopyChosen = offer_.Copy && DialogCheckBox(Handle(), idCopy).Checked();
  timers_.Stop();
  if (expanded_) SaveCoordinates();
  ClosePage();
  End(result);
}

// A header row, or a row with no line number in cell 5, only toggles. Otherwise the row's unit,
// class, procedure and line go into a source-location record that is written to the mailslots
// Corvane0 to Corvane3 on MailslotServer.
void TDetailedDialog::ActivateStackRow(int item) {
  if (items_ == nullptr || item < 0) return;
  TListViewItemRec* rec = items_->RecordOfItem(item);
  if (rec == nullptr) return;
  if (rec->IsHeader || rec->Cells.size() < 6 || TrimText(rec->Cells[5]).empty()) {
    items_->Toggle(item, POINT{0, 0}, false);
    return;
  }
  TSourceLocation l;
  l.ModuleFile = SystemPlatform().RunningModuleFileName();
  l.Unit = rec->Cells[2];
  l.Class = rec->Cells[3];
  l.Procedure = rec->Cells[4];
  l.LineCell = rec->Cells[5];
  // Cell 0 holds the address in hexadecimal: "00401A2C" gives 0x00401A2C. A text strtoul cannot
  // read gives 0. The module found for it adds its handle and size.
  const std::uint32_t address = static_cast<std::uint32_t>(std::strtoul(TrimText(rec->Cells[0]).c_str(), nullptr, 16));
  if (const TCVModuleRecord* module = FindModuleRecord(address)) {
    l.ModuleValue1 = module->Handle;
    l.ModuleValue2 = module->Size;
  }
  const TSourceLocationRecord record = BuildSourceLocationRecord(l);
  // All four slots are tried, so each open one receives its own copy.
  for (int n = 0; n < 4; ++n) {
    const std::string name = "\\\\" + p_.MailslotServer + "\\mailslot\\Corvane" + std::to_string(n);
    HANDLE slot = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (slot == INVALID_HANDLE_VALUE) continue;  // nobody listens there
    DWORD written = 0;
    WriteFile(slot, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(slot);
  }
}

// The page's owner arrives with WM_INITDIALOG and is kept in DWLP_USER; messages before it get
// FALSE. Exceptions are caught here, so none leaves this callback into the system.
INT_PTR CALLBACK TDetailedDialog::PageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) User32().SetWindowLongPtrA(wnd, DWLP_USER, lp);
  auto* self = reinterpret_cast<TDetailedDialog*>(User32().GetWindowLongPtrA(wnd, DWLP_USER));
  if (self == nullptr) return FALSE;
  try {
    return self->PageMessage(wnd, msg, wp, lp);
  } catch (...) {
    InternalError(std::current_exception());
    return FALSE;
  }
}

INT_PTR TDetailedDialog::PageMessage(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      return FALSE;
    case WM_PAINT:
      // A painted page also counts as painted for the never-painted timer.
      timers_.NotePainted();
      return FALSE;
    case WM_DRAWITEM:
      if (items_ != nullptr && wp == idPageBody) {
        // A dialog procedure gives a message's own result through DWLP_MSGRESULT and answers TRUE.
        User32().SetWindowLongPtrA(wnd, DWLP_MSGRESULT, items_->DrawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp)));
        return TRUE;
      }
      return FALSE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
      Gdi32().SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      // The page and its header take the dialog's background.
      return reinterpret_cast<INT_PTR>(background_);
    case WM_NOTIFY: {
      timers_.ResetIdle();
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->idFrom != idPageBody || items_ == nullptr) return FALSE;
      if (hdr->code == NM_RETURN) {
        // Enter acts on the focused row, which has no click point.
        const int item = static_cast<int>(User32().SendMessageA(hdr->hwndFrom, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
        if (item < 0) return FALSE;
        if (pageNumber_ == dpCallStack)
          ActivateStackRow(item);
        else
          items_->Toggle(item, POINT{0, 0}, false);
        return FALSE;
      }
      if (hdr->code == NM_CLICK || hdr->code == NM_DBLCLK) {
        const auto* act = reinterpret_cast<const NMITEMACTIVATE*>(lp);
        LVHITTESTINFO hit{};
        hit.pt = act->ptAction;
        // The item under the click point; a click on no row is ignored.
        const int item = static_cast<int>(User32().SendMessageA(hdr->hwndFrom, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        if (item < 0) return FALSE;
        // A single click toggles at the point it hit. A double click activates a call-stack row
        // and toggles any other.
        if (hdr->code == NM_CLICK)
          items_->Toggle(item, act->ptAction, true);
        else if (pageNumber_ == dpCallStack)
          ActivateStackRow(item);
        else
          items_->Toggle(item, act->ptAction, false);
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

INT_PTR TDetailedDialog::OnMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  HWND wnd = Handle();
  // The flat caption sees each message first and answers those it paints itself.
  if (LRESULT answer = 0; flatCaption_.OnMessage(msg, wp, lp, answer)) {
    handled = true;
    return DialogAnswer(wnd, answer);
  }
  switch (msg) {
    case WM_PAINT: {
      timers_.NotePainted();
      PAINTSTRUCT ps;
      HDC dc = User32().BeginPaint(wnd, &ps);
      // The error picture sits 8 design pixels from the client's top left.
      DrawTransparentBitmap(dc, error_, ScaleToDpi(8, dpi_), ScaleToDpi(8, dpi_));
      if (offer_.SupportLink && fonts_ != nullptr) {
        const RECT link = LinkRect();
        HGDIOBJ old = Gdi32().SelectObject(dc, fonts_->LinkFont);
        Gdi32().SetTextColor(dc, RGB(0, 0, 128));
        Gdi32().SetBkMode(dc, TRANSPARENT);
        const std::string url = TrimText(facts_.SupportUrl);
        RECT r = link;
        // Right-aligned within the link's rectangle, the same one that clicks and the cursor are
        // tested against.
        User32().DrawTextA(dc, url.c_str(), static_cast<int>(url.size()), &r, DT_SINGLELINE | DT_NOPREFIX | DT_RIGHT);
        Gdi32().SelectObject(dc, old);
      }
      User32().EndPaint(wnd, &ps);
      handled = true;
      return TRUE;
    }
    case WM_CTLCOLORDLG:
      handled = true;
      return reinterpret_cast<INT_PTR>(background_);
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      Gdi32().SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      Gdi32().SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
      handled = true;
      return reinterpret_cast<INT_PTR>(background_);
    case WM_SIZE:
      // A WM_SIZE arriving before OnInit has made the fonts is ignored. handled stays false, so
      // the default handling sees every WM_SIZE.
      if (fonts_ != nullptr) {
        if (wp == SIZE_MAXIMIZED) windowState_ = 3;
        else if (wp == SIZE_MINIMIZED) windowState_ = 6;
        else if (wp == SIZE_RESTORED) {
          windowState_ = 1;
          // Only a restore-size while expanded makes SaveCoordinates take the window's rectangle.
          if (expanded_) sizeRecorded_ = true;
        }
        Relayout();
      }
      return 0;
    case WM_TIMER:
      handled = true;
      switch (timers_.OnTimer(wp)) {
        // Never painted: the dialog closes with painted false, and ShowPresentation shows the
        // message box instead.
        case TDialogTimers::TTick::NeverPainted:
          p_.Choices->DialogType = DialogKind::None;
          Close(IDOK);
          break;
        // Idle time-out goes through WM_CLOSE, the same path as the close box.
        case TDialogTimers::TTick::IdleTimeOut: User32().PostMessageA(wnd, WM_CLOSE, 0, 0); break;
        case TDialogTimers::TTick::None: break;
      }
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
    case WM_KEYDOWN:
    case WM_PARENTNOTIFY:
      timers_.ResetIdle();
      return 0;
    case WM_LBUTTONUP:
      if (offer_.SupportLink && fonts_ != nullptr) {
        // The coordinates are signed, so a point left of or above the client stays negative.
        const POINT pt{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        const RECT link = LinkRect();
        if (User32().PtInRect(&link, pt)) {
          // No longer topmost, so that the opened browser can come to the front.
          User32().SetWindowPos(wnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
          Shell32().ShellExecuteA(wnd, "open", TrimText(facts_.SupportUrl).c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
        }
      }
      return 0;
    case WM_SETCURSOR:
      // Only when the cursor is over the dialog itself, not over a child control.
      if (offer_.SupportLink && fonts_ != nullptr && reinterpret_cast<HWND>(wp) == wnd) {
        POINT pt;
        User32().GetCursorPos(&pt);
        User32().ScreenToClient(wnd, &pt);
        const RECT link = LinkRect();
        if (User32().PtInRect(&link, pt)) {
          User32().SetCursor(User32().LoadCursorA(nullptr, IDC_HAND));
          // TRUE through DWLP_MSGRESULT keeps the system from setting its own cursor.
          User32().SetWindowLongPtrA(wnd, DWLP_MSGRESULT, TRUE);
          handled = true;
          return TRUE;
        }
      }
      return 0;
    case WM_NOTIFY: {
      timers_.ResetIdle();
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      // Selecting another tab closes the old page, saving its widths, and opens the new one.
      if (hdr->idFrom == idTabs && hdr->code == TCN_SELCHANGE) OpenPage(DialogTab(wnd, idTabs).Selected());
      return 0;
    }
    case WM_CLOSE:
      handled = true;
      (*p_.Choices).DialogType = DialogKind::None;
      Close(IDOK);
      return 0;
    case WM_COMMAND: {
      timers_.ResetIdle();
      const int id = LOWORD(wp);
      handled = true;
      switch (id) {
        case IDOK:
        case IDCANCEL: {
          (*p_.Choices).DialogType = DialogKind::None;
          Close(IDOK);
          return TRUE;
        }
        case idTerminate:
          (*p_.Choices).DialogType = DialogKind::None;
          (*p_.Choices).TerminateRequest = facts_.TerminateAction == 1 ? 1 : 2;
          Close(idTerminate);
          return TRUE;
        case idDetails:
          // The expanded place is saved before collapsing. sizeRecorded_ is cleared, so a later
          // save uses the window's size only after a fresh restore-size.
          if (expanded_) SaveCoordinates();
          expanded_ = !expanded_;
          sizeRecorded_ = false;
          ApplyLayout();
          return TRUE;
        case idCustom:
          // The dialog closes only when the custom handler answers true.
          if (p_.CustomButtonClick && p_.CustomButtonClick()) {
            (*p_.Choices).DialogType = DialogKind::None;
            Close(idCustom);
          }
          return TRUE;
        case idSend:
          User32().EnableWindow(Item(idScreenshot), DialogCheckBox(wnd, idSend).Checked());
          return TRUE;
        default:
          // Commands not handled here go on to default handling.
          handled = false;
          return 0;
      }
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- the classic dialog

enum : int {
  idHeader = 102, idClassicMessage = 103, idTerminateBox = 104, idTellUs = 105, idSendText = 106,
  idDetailsText = 107, idReproduceLabel = 108, idReproduceEdit = 109, idEmailLabel = 110, idEmailEdit = 111,
  idSendReport = 1000, idDontSend = 1001, idClassicCustom = 1002,
};

// The template's places only order the tabs.
DialogTemplate ClassicTemplate() {
  // Laid out at run time from its texts; the template's places only order the tabs.
  DialogTemplate t(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME,
                   275, 241, "ERROR");
  const DWORD label = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  t.AddItem(DialogItemClass::Static, idHeader, "", label, 5, 8, 237, 20);
  t.AddItem(DialogItemClass::Static, idClassicMessage, "", label, 5, 39, 265, 16);
  t.AddItem(DialogItemClass::Button, idTerminateBox, "", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_MULTILINE | BS_TOP, 5,
            60, 265, 10);
  t.AddItem(DialogItemClass::Static, idTellUs, "", label, 5, 76, 265, 8);
  t.AddItem(DialogItemClass::Static, idSendText, "", label, 5, 86, 265, 16);
  t.AddItem(DialogItemClass::Static, idDetailsText, "", label, 5, 110, 265, 8);
  t.AddItem(DialogItemClass::Static, idReproduceLabel, "", label, 5, 126, 265, 8);
  t.AddItem(DialogItemClass::Edit, idReproduceEdit, "",
            WS_VISIBLE | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 5, 136, 265,
            40);
  t.AddItem(DialogItemClass::Static, idEmailLabel, "", label, 5, 186, 90, 8);
  t.AddItem(DialogItemClass::Edit, idEmailEdit, "", WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 95, 184, 175,
            12);
  t.AddItem(DialogItemClass::Button, idClassicCustom, "Help", WS_VISIBLE | WS_TABSTOP, 5, 220, 50, 15);
  t.AddItem(DialogItemClass::Button, idSendReport, "Send Error Report", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 120,
            220, 80, 15);
  t.AddItem(DialogItemClass::Button, idDontSend, "Don't Send", WS_VISIBLE | WS_TABSTOP, 205, 220, 65, 15);
  return t;
}

// The width of a button's text as drawn, its "&" not counted.
std::string WithoutMnemonic(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    else if (text[i] == '&') continue;
    out += text[i];
  }
  return out;
}

// The classic dialog: a white band with the header, the message, then the terminate box, send
// texts, details link, reproduce and e-mail fields, each shown only when its part applies. Layout
// measures every text and lets LayoutClassicDialog place them. Finish records the user's answers
// in the choices and the presentation, and ends the dialog.
class TClassicDialog : public ModalDialog {
 public:
  explicit TClassicDialog(TPresentation& p) : ModalDialog(ClassicTemplate()), p_(p), options_(*p.Options) {
    SetErrorSink(&InternalError);
    facts_ = DialogFactsOf(p);
    offer_ = DecideOffer(facts_);
    settings_ = ParseDialogSettings(ReadSettingsText());
  }
  ~TClassicDialog() override {
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(error_), static_cast<HGDIOBJ>(background_), static_cast<HGDIOBJ>(white_)})
      if (o != nullptr) Gdi32().DeleteObject(o);
  }

  bool Painted() const noexcept { return timers_.Painted(); }

 protected:
  bool OnInit() override;
  INT_PTR OnMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

 private:
  // How the dialog ends; only Send and DontSend change SendChosen, and only DetailsLink leads to
  // the detailed dialog.
  enum class TEnd { Send, DontSend, Custom, Close, Automatic, DetailsLink };
  std::string Text(TCustomText text) const { return options_.GetCustomText(text); }
  bool Flat() const { return HasBit(facts_.DialogOptions, DialogOption::OwnGraphicStyle); }
  void Layout();
  void Finish(TEnd how);
  // Tested against the rectangle Layout computed; a hidden link is never hit.
  bool OverLink(POINT client) const {
    const RECT r{layout_.Link.Left, layout_.Link.Top, layout_.Link.Left + layout_.Link.Width,
                 layout_.Link.Top + layout_.Link.Height};
    return showLink_ && User32().PtInRect(&r, client) != FALSE;
  }

  TPresentation& p_;
  const TCorvaneModuleOptions& options_;
  TDialogFacts facts_;
  TDialogOffer offer_;
  TDialogSettings settings_;
  std::unique_ptr<TDialogFonts> fonts_;
  HBITMAP error_ = nullptr;
  HBRUSH background_ = nullptr, white_ = nullptr;
  TClassicLayout layout_;
  bool showTerminate_ = false, showLink_ = false, askReproduce_ = false, showCustom_ = false;
  // finished_ makes Finish run once. inBox_ is set while the invalid-address box is up: Finish is
  // ignored then, and the timers do not close the dialog.
  bool finished_ = false, inBox_ = false;
  int dpi_ = 96;
  TDialogTimers timers_;
};

bool TClassicDialog::OnInit() {
  HWND wnd = Handle();
  HDC screen = User32().GetDC(nullptr);
  dpi_ = Gdi32().GetDeviceCaps(screen, LOGPIXELSY);
  User32().ReleaseDC(nullptr, screen);
  // Always the standard caption, whatever the style.
  ApplyCaptionStyle(wnd, facts_.DialogOptions, false);
  error_ = MakeDialogBitmap(TDialogBitmap::Error);
  background_ = Gdi32().CreateSolidBrush(Flat() ? kFlatGrey : User32().GetSysColor(COLOR_BTNFACE));
  white_ = Gdi32().CreateSolidBrush(RGB(255, 255, 255));
  fonts_ = std::make_unique<TDialogFonts>();
  showTerminate_ = OfferTerminate(facts_);
  showLink_ = HasBit(facts_.DialogOptions, DialogOption::ShowContentsLink);
  // The reproduce text is asked for only once per exception; a text already taken is not asked
  // again.
  askReproduce_ = HasBit(facts_.LogOptions, LogOption::AskReproduce) && !p_.ReproduceText;
  showCustom_ = HasBit(facts_.DialogOptions, DialogOption::ShowCustomButton);

  User32().SetWindowTextA(wnd, Text(TCustomText::ErrorCaption).c_str());
  SetItemText(idHeader, Text(TCustomText::ClassicErrorMessage));
  SetItemText(idClassicMessage, p_.Message);
  SetItemText(idTerminateBox, Text(facts_.TerminateAction == 1 ? TCustomText::TerminateBox : TCustomText::RestartBox));
  SetItemText(idTellUs, Text(TCustomText::PleaseTellUs));
  SetItemText(idSendText, Text(TCustomText::ReportDetails));
  // Trimmed and followed by one space, so the painted link starts one space after the text.
  SetItemText(idDetailsText, TrimText(Text(TCustomText::ToSeeWhatDataMessage)) + " ");
  SetItemText(idReproduceLabel, Text(TCustomText::HowToReproduce));
  SetItemText(idEmailLabel, Text(TCustomText::EmailAddressLabel) + " ");
  // The last address entered is filled in.
  SetItemText(idEmailEdit, settings_.Email);
  SetItemText(idClassicCustom, Text(TCustomText::CustomButton));
  SetItemText(idSendReport, Text(TCustomText::SendReportButton));
  // "Don't Send" only when sending is offered and the handling still wants to send; otherwise the
  // button reads OK.
  SetItemText(idDontSend, Text(offer_.Send && (*p_.Choices).SendChosen ? TCustomText::DontSendButton : TCustomText::OkButton));
  for (int id : {idClassicMessage, idTerminateBox, idSendText, idDetailsText, idReproduceLabel, idEmailLabel, idEmailEdit,
                 idClassicCustom, idSendReport, idDontSend})
    User32().SendMessageA(Item(id), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Message), FALSE);
  for (int id : {idHeader, idTellUs})
    User32().SendMessageA(Item(id), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Bold), FALSE);
  User32().SendMessageA(Item(idReproduceEdit), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Fixed), FALSE);

  const auto show = [this](int id, bool on) { User32().ShowWindow(Item(id), on ? SW_SHOW : SW_HIDE); };
  show(idTerminateBox, showTerminate_);
  // The send explanations and the e-mail field are shown only when sending is offered.
  for (int id : {idTellUs, idSendText, idEmailLabel, idEmailEdit}) show(id, offer_.Send);
  show(idDetailsText, showLink_);
  show(idReproduceLabel, askReproduce_);
  show(idReproduceEdit, askReproduce_);
  show(idClassicCustom, showCustom_);
  show(idSendReport, offer_.Send);
  HWND first = Item(idSendReport);
  if (!offer_.Send) {
    // Nothing to send: "OK" (or "Don't Send") is the default and has the focus.
    User32().EnableWindow(Item(idSendReport), FALSE);
    User32().SendMessageA(Item(idSendReport), BM_SETSTYLE, BS_PUSHBUTTON, FALSE);
    User32().SendMessageA(Item(idDontSend), BM_SETSTYLE, BS_DEFPUSHBUTTON, FALSE);
    // DM_SETDEFID makes Enter press "Don't Send" (or OK) instead of the disabled send button.
    User32().SendMessageA(wnd, DM_SETDEFID, idDontSend, 0);
    first = Item(idDontSend);
  }
  Layout();
  User32().SetFocus(first);
  timers_.Start(wnd, options_.AutoCloseSeconds(), facts_.DialogOptions);
  return false;
}

// Measures each shown text in its own font at the part width, lets LayoutClassicDialog compute
// every rectangle, and keeps them in layout_ for painting and the link test.
void TClassicDialog::Layout() {
  HWND wnd = Handle();
  const auto s = [this](int px) { return ScaleToDpi(px, dpi_); };
  const int part = ClassicPartWidth(dpi_);
  const int border = User32().GetSystemMetrics(SM_CXBORDER), borderY = User32().GetSystemMetrics(SM_CYBORDER);
  // One line's height in the message font, from "Ag", for the e-mail edit and the buttons.
  const int line = TextSize(wnd, fonts_->Message, "Ag").cy;
  TClassicInput in;
  in.Dpi = dpi_;
  in.FrameWidth = User32().GetSystemMetrics(SM_CXFIXEDFRAME);
  in.FrameHeight = User32().GetSystemMetrics(SM_CYFIXEDFRAME);
  in.CaptionHeight = User32().GetSystemMetrics(SM_CYCAPTION);
  in.ScreenWidth = User32().GetSystemMetrics(SM_CXSCREEN);
  in.ScreenHeight = User32().GetSystemMetrics(SM_CYSCREEN);
  in.HeaderHeight = TextSize(wnd, fonts_->Bold, Text(TCustomText::ClassicErrorMessage), ClassicHeaderWidth(dpi_)).cy;
  in.MessageHeight = TextSize(wnd, fonts_->Message, p_.Message, part).cy;
  in.ShowTerminate = showTerminate_;
  // The box's text wraps beside the box itself.
  in.TerminateHeight = std::max(static_cast<int>(TextSize(wnd, fonts_->Message, ItemText(idTerminateBox), part - s(20)).cy),
                                s(16));
  in.OfferSend = offer_.Send;
  in.TellUsHeight = TextSize(wnd, fonts_->Bold, Text(TCustomText::PleaseTellUs), part).cy;
  in.SendTextHeight = TextSize(wnd, fonts_->Message, Text(TCustomText::ReportDetails), part).cy;
  in.ShowDetailsLink = showLink_;
  const std::string toSee = ItemText(idDetailsText);
  // Measured in the font the control draws with, so that the link meets its text.
  HFONT toSeeFont = reinterpret_cast<HFONT>(User32().SendMessageA(Item(idDetailsText), WM_GETFONT, 0, 0));
  in.DetailsTextWidth = LineWidth(wnd, toSeeFont != nullptr ? toSeeFont : fonts_->Message, toSee);
  in.DetailsTextHeight = TextSize(wnd, fonts_->Message, toSee, part).cy;
  const SIZE link = TextSize(wnd, fonts_->Underlined, Text(TCustomText::ClickHere));
  // The link's width comes from the font's advance, so the trailing blanks count as drawn.
  in.LinkWidth = LineWidth(wnd, fonts_->Underlined, Text(TCustomText::ClickHere));
  in.LinkHeight = link.cy;
  in.AskReproduce = askReproduce_;
  in.ReproduceLabelHeight = TextSize(wnd, fonts_->Message, Text(TCustomText::HowToReproduce), part).cy;
  // Four lines of the fixed font plus 8 border heights.
  in.ReproduceEditHeight = 4 * TextSize(wnd, fonts_->Fixed, "Ag").cy + 8 * borderY;
  const SIZE emailLabel = TextSize(wnd, fonts_->Message, ItemText(idEmailLabel));
  in.EmailLabelWidth = emailLabel.cx;
  in.EmailLabelHeight = emailLabel.cy;
  in.EmailEditHeight = line + 4 * borderY + s(4);
  in.ShowCustom = showCustom_;
  const auto buttonWidth = [&](int id) {
    // Each button is measured from its current text, its "&" removed.
    return ClassicButtonWidth(TextSize(wnd, fonts_->Message, WithoutMnemonic(ItemText(id))).cx, border, dpi_);
  };
  in.CustomWidth = buttonWidth(idClassicCustom);
  in.SendWidth = buttonWidth(idSendReport);
  in.DontSendWidth = buttonWidth(idDontSend);
  in.ButtonHeight = ClassicButtonHeight(line, borderY, dpi_);
  layout_ = LayoutClassicDialog(in);

  const TClassicLayout& l = layout_;
  // The window is placed first; the controls' rectangles are in client coordinates.
  Place(wnd, l.Window);
  const std::pair<int, const TRect*> places[] = {
      {idHeader, &l.Header},           {idClassicMessage, &l.Message},   {idTerminateBox, &l.Terminate},
      {idTellUs, &l.TellUs},           {idSendText, &l.SendText},        {idDetailsText, &l.DetailsText},
      {idReproduceLabel, &l.ReproduceLabel}, {idReproduceEdit, &l.ReproduceEdit}, {idEmailLabel, &l.EmailLabel},
      {idEmailEdit, &l.EmailEdit},     {idClassicCustom, &l.Custom},     {idSendReport, &l.Send},
      {idDontSend, &l.DontSend},
  };
  for (const auto& [id, r] : places) Place(Item(id), *r);
}

void TClassicDialog::Finish(TEnd how) {
  // Ignored when already finished, and while the invalid-address box is up.
  if (finished_ || inBox_) return;
  HWND wnd = Handle();
  TDialogChoices& results = *p_.Choices;
  const bool automatic = how == TEnd::Automatic;
  if (offer_.Send) {
    const std::string email = TrimText(DialogEdit(wnd, idEmailEdit).Text());
    // Only with sending offered is the e-mail field read. A valid address is kept for the report
    // and saved for the next dialog. An invalid one refused by the user's own action shows a box
    // and keeps the dialog open, focus back on the field.
    switch (CheckUserEmail(email)) {
      case TEmailCheck::Valid:
        p_.UserEmail = email;
        settings_.Email = email;
        WriteSettings(settings_, TSettingsPart::Email);
        break;
      case TEmailCheck::Invalid:
        // Nobody to tell when the dialog closes on its own: the text is dropped.
        if (!automatic) {
          inBox_ = true;
          User32().MessageBoxA(nullptr, Text(TCustomText::InvalidEmail).c_str(), Text(TCustomText::Error).c_str(), kMessageBoxFlags);
          inBox_ = false;
          timers_.ResetIdle();
          User32().SetFocus(Item(idEmailEdit));
          return;
        }
        break;
      case TEmailCheck::Empty:
        break;
    }
  }
  // Taken once: a later dialog of the same exception keeps the first text.
  if (askReproduce_ && !p_.ReproduceText) p_.ReproduceText = TrimText(DialogEdit(wnd, idReproduceEdit).Text());
  // Close, Custom, Automatic and DetailsLink leave SendChosen as the handling seeded it.
  if (!offer_.Send)
    results.SendChosen = false;
  else if (how == TEnd::Send)
    results.SendChosen = true;
  else if (how == TEnd::DontSend)
    results.SendChosen = false;
  results.CopyChosen = false;
  // A request already present is kept; the ticked box only adds one.
  if (results.TerminateRequest == 0 && showTerminate_ && DialogCheckBox(wnd, idTerminateBox).Checked())
    results.TerminateRequest = facts_.TerminateAction == 1 ? 1 : 2;
  const bool details = how == TEnd::DetailsLink;
  // The details link sets the next presentation to the detailed dialog.
  results.DialogType = details ? DialogKind::Detailed : DialogKind::None;
  p_.FromDetailsLink = details;
  finished_ = true;
  timers_.Stop();
  End(IDOK);
}

INT_PTR TClassicDialog::OnMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) {
  HWND wnd = Handle();
  switch (msg) {
    case WM_PAINT: {
      timers_.NotePainted();
      PAINTSTRUCT ps;
      HDC dc = User32().BeginPaint(wnd, &ps);
      // The white band with its black frame is painted under the header.
      const TRect& b = layout_.Band;
      const RECT band{b.Left, b.Top, b.Left + b.Width, b.Top + b.Height};
      User32().FillRect(dc, &band, white_);
      User32().FrameRect(dc, &band, static_cast<HBRUSH>(Gdi32().GetStockObject(BLACK_BRUSH)));
      DrawTransparentBitmap(dc, error_, layout_.Picture.Left, layout_.Picture.Top);
      if (showLink_ && fonts_ != nullptr) {
        const std::string link = Text(TCustomText::ClickHere);
        HGDIOBJ old = Gdi32().SelectObject(dc, fonts_->Underlined);
        Gdi32().SetTextColor(dc, RGB(0, 0, 255));
        Gdi32().SetBkMode(dc, TRANSPARENT);
        RECT r{layout_.Link.Left, layout_.Link.Top, layout_.Link.Left + layout_.Link.Width,
               layout_.Link.Top + layout_.Link.Height};
        User32().DrawTextA(dc, link.c_str(), static_cast<int>(link.size()), &r, DT_SINGLELINE | DT_NOPREFIX);
        Gdi32().SelectObject(dc, old);
      }
      User32().EndPaint(wnd, &ps);
      handled = true;
      return TRUE;
    }
    case WM_CTLCOLORDLG:
      handled = true;
      return reinterpret_cast<INT_PTR>(background_);
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wp);
      Gdi32().SetBkMode(dc, TRANSPARENT);
      Gdi32().SetTextColor(dc, RGB(0, 0, 0));
      handled = true;
      // The header sits on the white band.
      return reinterpret_cast<INT_PTR>(reinterpret_cast<HWND>(lp) == Item(idHeader) ? white_ : background_);
    }
    case WM_TIMER:
      handled = true;
      // Any tick ends the dialog as Automatic, which drops an invalid address instead of asking.
      if (timers_.OnTimer(wp, !inBox_) != TDialogTimers::TTick::None) Finish(TEnd::Automatic);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
    case WM_KEYDOWN:
    case WM_PARENTNOTIFY:
      timers_.ResetIdle();
      return 0;
    case WM_LBUTTONUP: {
      const POINT pt{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
      if (OverLink(pt)) {
        handled = true;
        // A click on the link ends the dialog and opens the detailed one, through the same Finish
        // as the buttons.
        Finish(TEnd::DetailsLink);
      }
      return 0;
    }
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wp) == wnd) {
        POINT pt;
        User32().GetCursorPos(&pt);
        User32().ScreenToClient(wnd, &pt);
        if (OverLink(pt)) {
          User32().SetCursor(User32().LoadCursorA(nullptr, IDC_HAND));
          handled = true;
          // DialogAnswer stops the system from setting its own cursor over the link.
          return DialogAnswer(wnd, TRUE);
        }
      }
      return 0;
    case WM_CLOSE:
      handled = true;
      Finish(TEnd::Close);
      return 0;
    case WM_COMMAND: {
      timers_.ResetIdle();
      handled = true;
      switch (LOWORD(wp)) {
        case idSendReport:
          Finish(TEnd::Send);
          return TRUE;
        case idDontSend:
          Finish(TEnd::DontSend);
          return TRUE;
        case IDOK:  // Enter without a default button
        case IDCANCEL:
          Finish(TEnd::Close);
          return TRUE;
        case idClassicCustom:
          if (p_.CustomButtonClick && p_.CustomButtonClick()) Finish(TEnd::Custom);
          return TRUE;
        default:
          handled = false;
          return 0;
      }
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- the reproduce request

enum : int { idRequestLabel = 100, idRequestEdit = 101 };
// DS_CENTER is overridden: OnInit centres the grown window itself.
DialogTemplate RequestTemplate() {
  DialogTemplate t(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER,
                   WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, 316, 153, "ERROR");
  t.AddItem(DialogItemClass::Static, idRequestLabel, "", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 7, 7, 297, 8);
  t.AddItem(DialogItemClass::Edit, idRequestEdit, "",
            WS_VISIBLE | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 7, 18, 297,
            98);
  t.AddItem(DialogItemClass::Button, idOk, "OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 254, 122, 50, 14);
  return t;
}

// The reproduce request: a label, a multi-line edit and OK. OnInit grows the window by the label's
// wrapped height and centres it, and Finish takes the trimmed text once when OK, Escape, the close
// box or a timer ends it.
class TRequestDialog : public ModalDialog {
 public:
  explicit TRequestDialog(const TCorvaneModuleOptions& options) : ModalDialog(RequestTemplate()), options_(options) {
    SetErrorSink(&InternalError);
  }
  ~TRequestDialog() override {
    if (background_ != nullptr) Gdi32().DeleteObject(background_);
  }
  const std::string& Result() const noexcept { return text_; }

 protected:
  bool OnInit() override {
    HWND wnd = Handle();
    HDC screen = User32().GetDC(nullptr);
    dpi_ = Gdi32().GetDeviceCaps(screen, LOGPIXELSY);
    User32().ReleaseDC(nullptr, screen);
    const std::uint16_t dialogOptions = options_.DialogOptions();
    const bool flat = HasBit(dialogOptions, DialogOption::OwnGraphicStyle);
    ApplyCaptionStyle(wnd, dialogOptions, flat);
    fonts_ = std::make_unique<TDialogFonts>();
    // Only the flat look has its own background; otherwise the colour messages fall to the system.
    if (flat) background_ = Gdi32().CreateSolidBrush(kFlatGrey);
    User32().SetWindowTextA(wnd, Text(TCustomText::RequestCaption).c_str());
    flatCaption_.Attach(wnd, fonts_->Caption, flat);
    SetItemText(idRequestLabel, Text(TCustomText::RequestMessage));
    SetItemText(idOk, Text(TCustomText::RequestOkButton));
    for (int id : {int{idRequestLabel}, int{idOk}})
      User32().SendMessageA(Item(id), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Message), FALSE);
    User32().SendMessageA(Item(idRequestEdit), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Fixed), FALSE);

    RECT outer{};
    User32().GetWindowRect(wnd, &outer);
    TRequestInput in;
    in.Dpi = dpi_;
    in.WindowWidth = outer.right - outer.left;
    in.WindowHeight = outer.bottom - outer.top;
    // The label is measured wrapped at the inner width it will get.
    in.LabelHeight = TextSize(wnd, fonts_->Message, Text(TCustomText::RequestMessage), RequestInnerWidth(in.WindowWidth, dpi_)).cy;
    const TRequestLayout l = LayoutRequestDialog(in);
    // Centred with the grown height, never above or left of the screen.
    const int left = std::max((User32().GetSystemMetrics(SM_CXSCREEN) - in.WindowWidth) / 2, 0);
    const int top = std::max((User32().GetSystemMetrics(SM_CYSCREEN) - l.WindowHeight) / 2, 0);
    User32().MoveWindow(wnd, left, top, in.WindowWidth, l.WindowHeight, TRUE);
    Place(Item(idRequestLabel), l.Label);
    Place(Item(idRequestEdit), l.Edit);
    Place(Item(idOk), l.Ok);

    User32().SetFocus(Item(idRequestEdit));
    timers_.Start(wnd, options_.AutoCloseSeconds(), dialogOptions);
    return false;
  }

  INT_PTR OnMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override {
    HWND wnd = Handle();
    if (LRESULT answer = 0; flatCaption_.OnMessage(msg, wp, lp, answer)) {
      handled = true;
      return DialogAnswer(wnd, answer);
    }
    switch (msg) {
      case WM_PAINT:
        timers_.NotePainted();
        return 0;  // the system paints the rest
      case WM_CTLCOLORDLG:
        if (background_ == nullptr) return 0;
        handled = true;
        return reinterpret_cast<INT_PTR>(background_);
      case WM_CTLCOLORSTATIC:
        if (background_ == nullptr) return 0;
        Gdi32().SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
        Gdi32().SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
        handled = true;
        return reinterpret_cast<INT_PTR>(background_);
      case WM_TIMER:
        handled = true;
        // A timer tick ends the dialog with whatever text is typed.
        if (timers_.OnTimer(wp) != TDialogTimers::TTick::None) Finish();
        return 0;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDOWN:
      case WM_NCLBUTTONDOWN:
      case WM_NCLBUTTONDBLCLK:
      case WM_KEYDOWN:
      case WM_PARENTNOTIFY:
        timers_.ResetIdle();
        return 0;
      case WM_CLOSE:
        handled = true;
        Finish();
        return 0;
      case WM_COMMAND:
        timers_.ResetIdle();
        // Typing in the edit is activity too; OK, Escape: done.
        if (LOWORD(wp) == idOk || LOWORD(wp) == IDCANCEL) {
          handled = true;
          Finish();
          return TRUE;
        }
        return 0;
      default:
        return 0;
    }
  }

 private:
  std::string Text(TCustomText text) const { return options_.GetCustomText(text); }
  void Finish() {
    // Runs once; the edit's text is trimmed before it is kept.
    if (finished_) return;
    finished_ = true;
    text_ = TrimText(DialogEdit(Handle(), idRequestEdit).Text());
    timers_.Stop();
    End(IDOK);
  }

  const TCorvaneModuleOptions& options_;
  std::unique_ptr<TDialogFonts> fonts_;
  HBRUSH background_ = nullptr;
  std::string text_;
  bool finished_ = false;
  int dpi_ = 96;
  TDialogTimers timers_;
  TFlatCaption flatCaption_;
};

// ---------------------------------------------------------------- the presentation

void ShowMessageBox(const TPresentation& p) {
  // The box's text is the exception's message under the error caption.
  const std::string caption = p.Options->GetCustomText(TCustomText::ErrorCaption);
  User32().MessageBoxA(nullptr, p.Message.c_str(), caption.c_str(), kMessageBoxFlags);
}

}  // namespace

// RICHED32.DLL supplies the text pages' rich edit, and the common controls supply the tabs and
// lists. The foreground window is remembered so that it can have the focus back afterwards.
void ShowPresentation(TPresentation& p) {
  TDialogChoices& results = *p.Choices;
  HMODULE richEdit = LoadLibraryA("RICHED32.DLL");
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
  ComCtl32().InitCommonControlsEx(&controls);
  HWND foreground = User32().GetForegroundWindow();
  // No beep before the message box alone.
  if (p.Beep && results.DialogType != DialogKind::Box) User32().MessageBeep(MB_ICONERROR);
  SetLibraryDialogOpen(true);
  // Only a withdrawn terminate request with a dialog type still set comes round again, as when the
  // classic dialog's box was ticked and its link clicked. Every other path leaves after one
  // presentation.
  for (;;) {
    bool painted = true;
    const std::uint8_t type = results.DialogType;
    if (type == DialogKind::Detailed) {
      TDetailedDialog dialog(p, p.FromDetailsLink);
      const INT_PTR result = dialog.Execute(nullptr);
      // A result of -1 or a dialog never painted counts as not shown.
      painted = result != -1 && dialog.Painted();
      // Stays true once any detailed dialog of this presentation was on the screen.
      p.DetailedShown = p.DetailedShown || painted;
    } else if (type == DialogKind::Classic) {
      TClassicDialog dialog(p);
      const INT_PTR result = dialog.Execute(nullptr);
      painted = result != -1 && dialog.Painted();
    } else if (type == DialogKind::Box) {
      ShowMessageBox(p);
      results.DialogType = DialogKind::None;
    }
    // A dialog that could not be shown is replaced by the message box.
    if (!painted) ShowMessageBox(p);
    // A request the handler declines is cleared; the presentation then goes on if a dialog is
    // still due.
    if (results.TerminateRequest != 0 && p.ConfirmTerminate && !p.ConfirmTerminate(results.TerminateRequest)) {
      results.TerminateRequest = 0;
      if (results.DialogType != DialogKind::None) continue;
    }
    if (!painted) {
      // The warning comes after the fallback box has been shown.
      if (p.Warn) p.Warn("Cannot show the DialogBox window.");
      // Shown once as the box: the handling must not try the dialog again.
      results.DialogType = DialogKind::None;
    }
    break;
  }
  SetLibraryDialogOpen(false);
  // The earlier foreground window gets the focus back if it still exists.
  if (foreground != nullptr && User32().IsWindow(foreground)) User32().SetForegroundWindow(foreground);
  if (richEdit != nullptr) FreeLibrary(richEdit);
}

std::optional<std::string> ShowReproduceRequest(const TCorvaneModuleOptions& options) {
  // The library's dialog flag is set for the time the request is on the screen.
  SetLibraryDialogOpen(true);
  TRequestDialog dialog(options);
  const INT_PTR result = dialog.Execute(nullptr);
  SetLibraryDialogOpen(false);
  // -1: the dialog could not be made.
  if (result == -1) return std::nullopt;
  return dialog.Result();
}

bool CopyTextToClipboard(const std::string& text) {
  // The clipboard is opened with no owner window and emptied before the new text goes in.
  if (!User32().OpenClipboard(nullptr)) return false;
  User32().EmptyClipboard();
  bool done = false;
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)) {
    if (void* to = GlobalLock(memory)) {
      // The terminating NUL is copied too, as CF_TEXT needs.
      std::memcpy(to, text.c_str(), text.size() + 1);
      GlobalUnlock(memory);
      done = User32().SetClipboardData(CF_TEXT, memory) != nullptr;
    }
    // After a successful SetClipboardData the system owns the memory, so it is freed only when
    // that failed.
    if (!done) GlobalFree(memory);
  }
  User32().CloseClipboard();
  return done;
}

}  // namespace cv
