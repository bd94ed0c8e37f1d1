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
#include "ExceptionLog/core/ExceptionManager.h"
#include "ExceptionLog/debug/ModuleList.h"
#include "ExceptionLog/ui/DetailRows.h"
#include "ExceptionLog/ui/DialogChrome.h"
#include "ExceptionLog/ui/DialogBitmaps.h"
#include "ExceptionLog/ui/DialogLayout.h"
#include "ExceptionLog/ui/DialogSettings.h"
#include "ExceptionLog/ui/ListViewItems.h"
#include "ExceptionLog/ui/RichText.h"
#include "runtime/ModalDialog.h"

namespace cv {

namespace {

// Control ids of the templates.
enum : int {
  idOk = 2, idTerminate = 3, idDetails = 4, idCustom = 5,
  idMessage = 101, idPageHeader = 102, idPageBody = 103,
  idTabs = 1000, idFrameLine = 2000, idSend = 3000, idScreenshot = 4000, idCopy = 5000,
};

// Custom texts.
enum : int {
  tLongExplanation = 4, tErrorCaption = 3, tGeneral = 5, tGeneralHeader = 6, tCallStack = 7,
  tCallStackHeader = 8, tModules = 9, tModulesHeader = 10, tProcesses = 11, tProcessesHeader = 12,
  tAssembler = 13, tAssemblerHeader = 14, tCpu = 15, tCpuHeader = 16, tOk = 17, tTerminate = 18, tRestart = 19,
  tDetails = 20, tHelp = 21, tSend = 22, tScreenshot = 23, tCopy = 24, tStackColumns = 92, tModuleColumns = 126,
  tProcessColumns = 133,
};

constexpr UINT kMessageBoxFlags = MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION;
constexpr UINT_PTR kOneShotTimer = 1, kAutoCloseTimer = 2;

// The dialogs' error sink.
void InternalError(const std::exception_ptr& error) { ReportDialogError("Dialog", error); }

// ---------------------------------------------------------------- the settings file

std::string WindowsFolderSettings() {
  char folder[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
  return PathInFolder(std::string(folder, n < MAX_PATH ? n : 0), "Corvane.ini");
}

std::string FallbackSettings() {
  return PathInFolder(PathInFolder(SystemPlatform().Environment("UserProfile"), "Corvane"), "Corvane.ini");
}

// The file the settings live in: the Windows folder's when it can be written there,
// else the fallback folder's.
std::string SettingsFile() {
  const std::string main = WindowsFolderSettings();
  if (SystemPlatform().CanUse(main, false)) return main;
  return FallbackSettings();
}

std::string ReadSettingsText() {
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
    if (SystemPlatform().CanUse(file, true)) text = SystemPlatform().ReadWholeFile(file);
    SystemPlatform().MakeFolders(std::string(FolderOf(file)));
    SystemPlatform().WriteWholeFile(file, WriteDialogSettings(text, settings, part));
  } catch (const EFileError&) {
    // Settings that cannot be kept are not worth a warning: the defaults serve.
  }
}

// ---------------------------------------------------------------- measuring

SIZE TextSize(HWND wnd, HFONT font, const std::string& text, int wrapWidth = 0) {
  HDC dc = GetDC(wnd);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, wrapWidth > 0 ? wrapWidth : 100000, 0};
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CALCRECT | DT_NOPREFIX | (wrapWidth > 0 ? DT_WORDBREAK : 0));
  SelectObject(dc, old);
  ReleaseDC(wnd, dc);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

constexpr const char* kListProcProp = "CorvaneListProc";

LRESULT CALLBACK ListWantsEnter(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  const auto previous = reinterpret_cast<WNDPROC>(GetPropA(wnd, kListProcProp));
  if (previous == nullptr) return DefWindowProcA(wnd, msg, wp, lp);
  if (msg == WM_GETDLGCODE && wp == VK_RETURN)
    return CallWindowProcA(previous, wnd, msg, wp, lp) | DLGC_WANTALLKEYS;
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    RemovePropA(wnd, kListProcProp);
  }
  return CallWindowProcA(previous, wnd, msg, wp, lp);
}

void Place(HWND wnd, const TRect& r) { MoveWindow(wnd, r.Left, r.Top, r.Width, r.Height, TRUE); }

// ---------------------------------------------------------------- templates

constexpr DWORD kFlatButton = BS_FLAT;

DialogTemplate DetailedTemplate() {
  // Visible: shown as soon as it is made, so its first paint comes before any timer.
  DialogTemplate t(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_CLIPCHILDREN,
                   WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME, 473, 248, "ERROR");
  t.AddItem(DialogItemClass::Static, idMessage, "Text", WS_VISIBLE | SS_NOPREFIX, 34, 5, 432, 30);
  t.AddItem(WC_TABCONTROLA, idTabs, "", WS_VISIBLE | WS_TABSTOP | WS_CLIPCHILDREN, 7, 40, 462, 151,
            WS_EX_CONTROLPARENT);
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
  t.AddItem(DialogItemClass::Button, idCopy, "Copy to clipboard",
            WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_RIGHT, 152, 223, 145, 8);
  return t;
}

// A child page: a header and a rich edit (text pages) or a report list (list pages).
DialogTemplate PageTemplate(bool list) {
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

class TDetailedDialog : public ModalDialog {
 public:
  TDetailedDialog(TPresentation& p, bool fromDetailsLink)
      : ModalDialog(DetailedTemplate()), p_(p), options_(*p.Options), fromLink_(fromDetailsLink) {
    SetErrorSink(&InternalError);
    facts_.EmailSendMode = options_.EmailSendMode();
    facts_.WebSendMode = options_.WebSendMode();
    facts_.Duplicate = p.Duplicate;
    facts_.DialogOptions = options_.DialogOptions();
    facts_.SendOptions = options_.SendOptions();
    facts_.LogOptions = options_.LogOptions();
    facts_.SupportUrl = options_.SupportUrl();
    facts_.TerminateAction = options_.TerminateAction();
    facts_.TerminateAfterErrors = options_.TerminateAfterErrors();
    facts_.ErrorCount = p.ErrorCount;
    offer_ = DecideOffer(facts_);
    settings_ = ParseDialogSettings(ReadSettingsText());
  }
  // The GDI objects go once the windows that use them are gone.
  ~TDetailedDialog() override {
    ClosePage();
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(error_), static_cast<HGDIOBJ>(background_), static_cast<HGDIOBJ>(white_)})
      if (o != nullptr) DeleteObject(o);
  }

  bool Painted() const noexcept { return painted_; }

 protected:
  bool OnInit() override;
  INT_PTR OnMessage(UINT msg, WPARAM wp, LPARAM lp, bool& handled) override;

 private:
  std::string Text(int index) const { return options_.GetCustomText(static_cast<std::size_t>(index)); }
  bool Flat() const { return HasBit(facts_.DialogOptions, DialogOption::OwnGraphicStyle); }
  void ApplyLayout();
  void Relayout();
  void OpenPage(int tab);
  void ClosePage();
  void FillListPage(HWND list, int page);
  void SaveCoordinates();
  void Close(INT_PTR result);
  void ActivateStackRow(int item);
  void ResetIdle() { idle_ = 0; }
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
  bool painted_ = false;
  bool showTerminate_ = false;
  int band_ = 0;
  int dpi_ = 96;
  int idle_ = 0;
  bool sizeRecorded_ = false;
  int windowState_ = 1;
  TStayInFront stayInFront_;
};

RECT TDetailedDialog::LinkRect() const {
  RECT client{};
  GetClientRect(Handle(), &client);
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
  HDC screen = GetDC(nullptr);
  dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  ApplyCaptionStyle(wnd, facts_.DialogOptions, Flat());
  band_ = BandHeight(offer_, dpi_);
  expanded_ = fromLink_ || HasBit(facts_.DialogOptions, DialogOption::OpenWithDetails);
  error_ = MakeDialogBitmap(TDialogBitmap::Error);
  background_ = CreateSolidBrush(Flat() ? kFlatGrey : GetSysColor(COLOR_BTNFACE));
  white_ = CreateSolidBrush(RGB(255, 255, 255));
  fonts_ = std::make_unique<TDialogFonts>();
  for (int id : {idMessage, idOk, idTerminate, idDetails, idCustom, idSend, idScreenshot, idCopy, idTabs})
    SendMessageA(Item(id), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Message), FALSE);

  SetItemText(idOk, Text(tOk));
  SetItemText(idTerminate, Text(facts_.TerminateAction == 1 ? tTerminate : tRestart));
  SetItemText(idCustom, Text(tHelp));
  SetItemText(idSend, Text(tSend));
  SetItemText(idCopy, Text(tCopy));
  SetItemText(idScreenshot, Text(tScreenshot));
  SetWindowTextA(wnd, Text(tErrorCaption).c_str());
  showTerminate_ = OfferTerminate(facts_);

  TDialogResults& results = DialogResults();
  DialogCheckBox(wnd, idSend).SetChecked(results.SendChosen && HasBit(facts_.DialogOptions, DialogOption::SendTicked));
  DialogCheckBox(wnd, idScreenshot)
      .SetChecked(results.ScreenshotChosen && HasBit(facts_.DialogOptions, DialogOption::ScreenshotTicked));
  DialogCheckBox(wnd, idCopy).SetChecked(false);
  EnableWindow(Item(idScreenshot), DialogCheckBox(wnd, idSend).Checked());
  ShowWindow(Item(idSend), offer_.Send ? SW_SHOW : SW_HIDE);
  ShowWindow(Item(idScreenshot), offer_.Send && offer_.Screenshot ? SW_SHOW : SW_HIDE);
  ShowWindow(Item(idCopy), offer_.Copy ? SW_SHOW : SW_HIDE);
  ShowWindow(Item(idTerminate), showTerminate_ ? SW_SHOW : SW_HIDE);
  ShowWindow(Item(idCustom), HasBit(facts_.DialogOptions, DialogOption::ShowCustomButton) ? SW_SHOW : SW_HIDE);
  ShowWindow(Item(idDetails),
             HasBit(facts_.DialogOptions, DialogOption::ShowContentsLink) && !fromLink_ ? SW_SHOW : SW_HIDE);
  ShowWindow(Item(idFrameLine), SW_HIDE);

  static constexpr int kTabTexts[6] = {tGeneral, tCallStack, tModules, tProcesses, tAssembler, tCpu};
  pages_ = DetailPages(facts_.LogOptions);
  DialogTab tabs(wnd, idTabs);
  for (int page : pages_) tabs.Add(Text(kTabTexts[page]));
  const int start = StartTab(options_.DetailsStartPage(), facts_.LogOptions);

  SetFocus(Item(idOk));
  OpenPage(start);
  tabs.Select(start);
  ApplyLayout();
  SetTimer(wnd, kOneShotTimer, 1, nullptr);
  if (options_.AutoCloseSeconds() > 0) SetTimer(wnd, kAutoCloseTimer, 1000, nullptr);
  stayInFront_.Start(wnd, facts_.DialogOptions);
  return false;  // the focus is set
}

void TDetailedDialog::ApplyLayout() {
  HWND wnd = Handle();
  // Measure buttons: the largest of 75 and the texts with one extra "O".
  DWORD style = static_cast<DWORD>(GetWindowLongA(wnd, GWL_STYLE));
  if (expanded_) {
    SetItemText(idDetails, "<< " + Text(tDetails));
    SetItemText(idMessage, Text(tLongExplanation));
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    if (!Flat()) style |= WS_SYSMENU;
  } else {
    SetItemText(idDetails, Text(tDetails) + " >>");
    SetItemText(idMessage, p_.Message);
    style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  }
  SetWindowLongA(wnd, GWL_STYLE, static_cast<LONG>(style));
  SetWindowPos(wnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  ShowWindow(Item(idTabs), expanded_ ? SW_SHOW : SW_HIDE);
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  if (expanded_) {
    const TRect r = ExpandedPlacement(settings_.Width, settings_.Height, settings_.Left.value_or(0),
                                      settings_.Top.value_or(0), !settings_.Left || !settings_.Top, band_, screenW,
                                      screenH);
    MoveWindow(wnd, r.Left, r.Top, r.Width, r.Height, TRUE);
    if (settings_.WindowsState == 3) ShowWindow(wnd, SW_MAXIMIZE);
  } else {
    TCollapsedInput in;
    const int frameW = GetSystemMetrics(SM_CXFIXEDFRAME), frameH = GetSystemMetrics(SM_CYFIXEDFRAME);
    in.FrameWidth = frameW;
    in.FrameHeight = frameH;
    in.CaptionHeight = GetSystemMetrics(Flat() ? SM_CYSMCAPTION : SM_CYCAPTION);
    in.ScreenWidth = screenW;
    in.ScreenHeight = screenH;
    in.Band = band_;
    in.Dpi = dpi_;
    const std::string measured = p_.Message + "\r\n" + Text(tSend) + "    " + Text(tCopy);
    in.WidestLine = TextSize(wnd, fonts_->Message, measured).cx;
    in.TextHeight = TextSize(wnd, fonts_->Message, measured, CollapsedTextLimit(in)).cy;
    const TCollapsedLayout l = CollapsedLayout(in);
    MoveWindow(wnd, l.Window.Left, l.Window.Top, l.Window.Width, l.Window.Height, TRUE);
  }
  Relayout();
}

void TDetailedDialog::Relayout() {
  HWND wnd = Handle();
  RECT client{};
  GetClientRect(wnd, &client);
  TButtonRowInput in;
  in.ClientWidth = client.right;
  in.ClientHeight = client.bottom;
  std::vector<int> widths;
  for (int t : {tOk, tTerminate, tRestart, tDetails, tHelp})
    widths.push_back(TextSize(wnd, fonts_->Message, Text(t) + "O").cx);
  in.ButtonWidth = ButtonWidth(widths);
  RECT button{};
  GetWindowRect(Item(idOk), &button);
  in.ButtonHeight = button.bottom - button.top;
  in.Band = band_;
  in.ShowTerminate = showTerminate_;
  in.ShowCustom = HasBit(facts_.DialogOptions, DialogOption::ShowCustomButton);
  in.ShowDetails = HasBit(facts_.DialogOptions, DialogOption::ShowContentsLink) && !fromLink_;
  in.OfferCopy = offer_.Copy;
  in.Dpi = dpi_;
  const TButtonRow row = LayoutButtonRow(in);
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
    const int w = display.right - display.left + 3, h = display.bottom - display.top + 1;
    MoveWindow(page_, display.left - 3, display.top - 1, w, h, TRUE);
    MoveWindow(GetDlgItem(page_, idPageHeader), 3, 2, w - 8, ScaleToDpi(14, dpi_), TRUE);
    MoveWindow(GetDlgItem(page_, idPageBody), 3, 20, std::max(w - 8, 0), std::max(h - 24, 0), TRUE);
  }
  InvalidateRect(wnd, nullptr, TRUE);
}

void TDetailedDialog::OpenPage(int tab) {
  ClosePage();
  if (tab < 0 || tab >= static_cast<int>(pages_.size())) return;
  pageNumber_ = pages_[static_cast<std::size_t>(tab)];
  const bool list = pageNumber_ == dpCallStack || pageNumber_ == dpModules || pageNumber_ == dpProcesses;
  const DialogTemplate t = PageTemplate(list);
  page_ = CreateDialogIndirectParamA(GetModuleHandleA(nullptr), t.Data(), Item(idTabs), &TDetailedDialog::PageProc,
                                     reinterpret_cast<LPARAM>(this));
  if (page_ == nullptr) return;
  HWND body = GetDlgItem(page_, idPageBody);
  SendMessageA(GetDlgItem(page_, idPageHeader), WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Bold), FALSE);
  static constexpr int kHeaders[6] = {tGeneralHeader, tCallStackHeader, tModulesHeader,
                                      tProcessesHeader, tAssemblerHeader, tCpuHeader};
  SetDlgItemTextA(page_, idPageHeader, Text(kHeaders[pageNumber_]).c_str());
  if (list) {
    // Enter belongs to the list (it activates the row), not to the dialog's OK.
    SetPropA(body, kListProcProp,
             reinterpret_cast<HANDLE>(SetWindowLongPtrA(body, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ListWantsEnter))));
    SendMessageA(body, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->List), FALSE);
    SendMessageA(body, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    FillListPage(body, pageNumber_);
  } else {
    SendMessageA(body, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_->Fixed), FALSE);
    SendMessageA(body, EM_SETBKGNDCOLOR, 0, RGB(255, 255, 255));
    TRichFont font;
    font.Charset = fonts_->Charset;
    font.Face = fonts_->FixedFace;
    font.BaseSize = fonts_->BaseSize;
    font.DumpTabTwips = TextSize(body, fonts_->Fixed, std::string(21, '-')).cx * 15;
    std::string text = p_.GeneralText;
    TRichPage kind = TRichPage::General;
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
  ShowWindow(page_, SW_SHOW);
}

void TDetailedDialog::FillListPage(HWND list, int page) {
  DialogListView view(list);
  std::vector<TDetailRow> rows;
  if (page == dpCallStack) {
    for (int i = 0; i < 6; ++i)
      view.AddColumn(Text(tStackColumns + i), settings_.Col[static_cast<std::size_t>(i)],
                     i == 5 ? LVCFMT_RIGHT : LVCFMT_LEFT);
    if (p_.Data != nullptr) stackRows_ = CallStackRows(*p_.Data, p_.Settings);
    rows = stackRows_;
  } else if (page == dpModules) {
    // Column order Handle, Name, Description, Version, Size, Modified, Path; the
    // widths are stored by item (ColMod5 the path, ColMod6 the time).
    static constexpr int kWidthOf[7] = {0, 1, 2, 3, 4, 6, 5};
    for (int i = 0; i < 7; ++i)
      view.AddColumn(Text(tModuleColumns + i), settings_.ColMod[static_cast<std::size_t>(kWidthOf[i])],
                     i == 3 || i == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT);
    if (p_.Data != nullptr) rows = ModuleRows(*p_.Data);
  } else {
    for (int i = 0; i < 8; ++i)
      view.AddColumn(Text(tProcessColumns + i), settings_.ColPro[static_cast<std::size_t>(i)],
                     i == 3 || i == 4 || i == 5 || i == 6 ? LVCFMT_RIGHT : LVCFMT_LEFT);
    if (p_.Data != nullptr) rows = ProcessRows(*p_.Data);
  }
  items_ = std::make_unique<TListViewItems>(list);
  // Redrawing off while the rows go in: with it on, each insert repaints the list.
  view.SetRedraw(false);
  for (const TDetailRow& r : rows) items_->AddRow(r.Cells, r.Title, r.IsHeader, r.HeaderFlags, r.Icon);
  view.SetRedraw(true);
}

void TDetailedDialog::ClosePage() {
  if (page_ == nullptr) return;
  HWND list = GetDlgItem(page_, idPageBody);
  DialogListView view(list);
  const auto widths = [&view](auto& store, const int* order) {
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
  items_.reset();
  DestroyWindow(page_);
  page_ = nullptr;
  pageNumber_ = -1;
}

void TDetailedDialog::SaveCoordinates() {
  if (sizeRecorded_ && windowState_ == 1) {
    RECT r{};
    GetWindowRect(Handle(), &r);
    settings_.Width = r.right - r.left;
    settings_.Height = r.bottom - r.top - band_;
    settings_.Left = r.left;
    settings_.Top = r.top;
  }
  settings_.WindowsState = windowState_;
  WriteSettings(settings_, sizeRecorded_ && windowState_ == 1 ? TSettingsPart::Coordinates : TSettingsPart::StateOnly);
}

void TDetailedDialog::Close(INT_PTR result) {
  TDialogResults& results = DialogResults();
  results.SendChosen = offer_.Send && DialogCheckBox(Handle(), idSend).Checked();
  results.ScreenshotChosen = offer_.Screenshot && DialogCheckBox(Handle(), idScreenshot).Checked();
  results.CopyChosen = offer_.Copy && DialogCheckBox(Handle(), idCopy).Checked();
  for (UINT_PTR t : {kOneShotTimer, kAutoCloseTimer}) KillTimer(Handle(), t);
  stayInFront_.Stop();
  if (expanded_) SaveCoordinates();
  ClosePage();
  End(result);
}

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
  const std::uint32_t address = static_cast<std::uint32_t>(std::strtoul(TrimText(rec->Cells[0]).c_str(), nullptr, 16));
  if (const TCVModuleRecord* module = FindModuleRecord(address)) {
    l.ModuleValue1 = module->Handle;
    l.ModuleValue2 = module->Size;
  }
  const TSourceLocationRecord record = BuildSourceLocationRecord(l);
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

INT_PTR CALLBACK TDetailedDialog::PageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) SetWindowLongPtrA(wnd, DWLP_USER, lp);
  auto* self = reinterpret_cast<TDetailedDialog*>(GetWindowLongPtrA(wnd, DWLP_USER));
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
      painted_ = true;
      return FALSE;
    case WM_DRAWITEM:
      if (items_ != nullptr && wp == idPageBody) {
        SetWindowLongPtrA(wnd, DWLP_MSGRESULT, items_->DrawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp)));
        return TRUE;
      }
      return FALSE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
      SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      return reinterpret_cast<INT_PTR>(background_);
    case WM_NOTIFY: {
      ResetIdle();
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->idFrom != idPageBody || items_ == nullptr) return FALSE;
      if (hdr->code == NM_RETURN) {
        const int item = static_cast<int>(SendMessageA(hdr->hwndFrom, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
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
        const int item = static_cast<int>(SendMessageA(hdr->hwndFrom, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
        if (item < 0) return FALSE;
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
  switch (msg) {
    case WM_PAINT: {
      painted_ = true;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(wnd, &ps);
      DrawTransparentBitmap(dc, error_, ScaleToDpi(8, dpi_), ScaleToDpi(8, dpi_));
      if (offer_.SupportLink && fonts_ != nullptr) {
        const RECT link = LinkRect();
        HGDIOBJ old = SelectObject(dc, fonts_->LinkFont);
        SetTextColor(dc, RGB(0, 0, 128));
        SetBkMode(dc, TRANSPARENT);
        const std::string url = TrimText(facts_.SupportUrl);
        RECT r = link;
        DrawTextA(dc, url.c_str(), static_cast<int>(url.size()), &r, DT_SINGLELINE | DT_NOPREFIX | DT_RIGHT);
        SelectObject(dc, old);
      }
      EndPaint(wnd, &ps);
      handled = true;
      return TRUE;
    }
    case WM_CTLCOLORDLG:
      handled = true;
      return reinterpret_cast<INT_PTR>(background_);
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
      SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      SetTextColor(reinterpret_cast<HDC>(wp), RGB(0, 0, 0));
      handled = true;
      return reinterpret_cast<INT_PTR>(background_);
    case WM_SIZE:
      if (fonts_ != nullptr) {
        if (wp == SIZE_MAXIMIZED) windowState_ = 3;
        else if (wp == SIZE_MINIMIZED) windowState_ = 6;
        else if (wp == SIZE_RESTORED) {
          windowState_ = 1;
          if (expanded_) sizeRecorded_ = true;
        }
        Relayout();
      }
      return 0;
    case WM_TIMER:
      handled = true;
      if (wp == kOneShotTimer) {
        KillTimer(wnd, kOneShotTimer);
        // Not on the screen yet: one more tick (its paint then comes first).
        if (!painted_ && !IsWindowVisible(wnd)) {
          ShowWindow(wnd, SW_SHOWNORMAL);
          SetTimer(wnd, kOneShotTimer, 1, nullptr);
        } else if (!painted_) {
          DialogResults().DialogType = DialogKind::None;
          Close(IDOK);
        }
      } else if (wp == kAutoCloseTimer) {
        if (++idle_ >= options_.AutoCloseSeconds()) PostMessageA(wnd, WM_CLOSE, 0, 0);
      } else {
        stayInFront_.OnTimer(wp);
      }
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
    case WM_KEYDOWN:
    case WM_PARENTNOTIFY:
      ResetIdle();
      return 0;
    case WM_LBUTTONUP:
      if (offer_.SupportLink && fonts_ != nullptr) {
        const POINT pt{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        const RECT link = LinkRect();
        if (PtInRect(&link, pt)) {
          SetWindowPos(wnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
          ShellExecuteA(wnd, "open", TrimText(facts_.SupportUrl).c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
        }
      }
      return 0;
    case WM_SETCURSOR:
      if (offer_.SupportLink && fonts_ != nullptr && reinterpret_cast<HWND>(wp) == wnd) {
        POINT pt;
        GetCursorPos(&pt);
        ScreenToClient(wnd, &pt);
        const RECT link = LinkRect();
        if (PtInRect(&link, pt)) {
          SetCursor(LoadCursorA(nullptr, IDC_HAND));
          SetWindowLongPtrA(wnd, DWLP_MSGRESULT, TRUE);
          handled = true;
          return TRUE;
        }
      }
      return 0;
    case WM_NOTIFY: {
      ResetIdle();
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->idFrom == idTabs && hdr->code == TCN_SELCHANGE) OpenPage(DialogTab(wnd, idTabs).Selected());
      return 0;
    }
    case WM_CLOSE:
      handled = true;
      DialogResults().DialogType = DialogKind::None;
      Close(IDOK);
      return 0;
    case WM_COMMAND: {
      ResetIdle();
      const int id = LOWORD(wp);
      handled = true;
      switch (id) {
        case IDOK:
        case IDCANCEL: {
          DialogResults().DialogType = DialogKind::None;
          Close(IDOK);
          return TRUE;
        }
        case idTerminate:
          DialogResults().DialogType = DialogKind::None;
          DialogResults().TerminateRequest = facts_.TerminateAction == 1 ? 1 : 2;
          Close(idTerminate);
          return TRUE;
        case idDetails:
          if (expanded_) SaveCoordinates();
          expanded_ = !expanded_;
          sizeRecorded_ = false;
          ApplyLayout();
          return TRUE;
        case idCustom:
          if (p_.CustomButtonClick && p_.CustomButtonClick()) {
            DialogResults().DialogType = DialogKind::None;
            Close(idCustom);
          }
          return TRUE;
        case idSend:
          EnableWindow(Item(idScreenshot), DialogCheckBox(wnd, idSend).Checked());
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

// ---------------------------------------------------------------- the presentation

void ShowMessageBox(const TPresentation& p) {
  const std::string caption = p.Options->GetCustomText(tErrorCaption);
  MessageBoxA(nullptr, p.Message.c_str(), caption.c_str(), kMessageBoxFlags);
}

}  // namespace

TDialogResults& DialogResults() {
  static TDialogResults& results = *new TDialogResults();  // a report may be the first to use it
  return results;
}

void ShowPresentation(TPresentation& p) {
  TDialogResults& results = DialogResults();
  HMODULE richEdit = LoadLibraryA("RICHED32.DLL");
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  HWND foreground = GetForegroundWindow();
  if (p.Beep && results.DialogType != DialogKind::Box) MessageBeep(MB_ICONERROR);
  SetLibraryDialogOpen(true);
  bool fromLink = false;
  for (;;) {
    bool painted = true;
    const std::uint8_t type = results.DialogType;
    if (type == DialogKind::Detailed || type == DialogKind::Classic) {
      // The classic dialog is not built yet: the detailed dialog stands in for it.
      TDetailedDialog dialog(p, fromLink);
      const INT_PTR result = dialog.Execute(nullptr);
      painted = result != -1 && dialog.Painted();
    } else if (type == DialogKind::Box) {
      ShowMessageBox(p);
      results.DialogType = DialogKind::None;
    }
    if (!painted) ShowMessageBox(p);
    if (results.TerminateRequest != 0 && p.ConfirmTerminate && !p.ConfirmTerminate(results.TerminateRequest)) {
      results.TerminateRequest = 0;
      if (results.DialogType != DialogKind::None) continue;
    }
    if (!painted) {
      if (p.Warn) p.Warn("Cannot show the DialogBox window.");
      // Shown once as the box: the handling must not try the dialog again.
      results.DialogType = DialogKind::None;
    }
    break;
  }
  SetLibraryDialogOpen(false);
  if (foreground != nullptr && IsWindow(foreground)) SetForegroundWindow(foreground);
  if (richEdit != nullptr) FreeLibrary(richEdit);
}

bool CopyTextToClipboard(const std::string& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  bool done = false;
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)) {
    if (void* to = GlobalLock(memory)) {
      std::memcpy(to, text.c_str(), text.size() + 1);
      GlobalUnlock(memory);
      done = SetClipboardData(CF_TEXT, memory) != nullptr;
    }
    if (!done) GlobalFree(memory);
  }
  CloseClipboard();
  return done;
}

}  // namespace cv
