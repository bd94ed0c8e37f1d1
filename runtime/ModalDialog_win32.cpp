/*
 * Builds dialog templates as arrays of 16-bit words and runs them modally, routing each message to
 * the ModalDialog that started it. Execute passes the object's address, and DialogProc stores it
 * as a window property on WM_INITDIALOG and drops it on WM_NCDESTROY. Dispatch turns OnInit and
 * OnMessage results into the procedure's answers and sends exceptions to the error sink. The
 * control views send their messages to the dialog's child windows.
 */
#include "runtime/ModalDialog.h"

#include <commctrl.h>
#include <richedit.h>

#include <algorithm>
#include <cstring>

#include "runtime/SystemLibraries.h"

namespace {

// The buffer is the reported length plus one for the terminator, and only the characters actually
// copied are kept; a null window gives an empty string.
std::string WindowText(HWND Wnd) {
  if (Wnd == nullptr) return {};
  const int n = User32().GetWindowTextLengthA(Wnd);
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  const int got = User32().GetWindowTextA(Wnd, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

}  // namespace

// ------------------------------------------------------------------ DialogTemplate

DialogTemplate::DialogTemplate(DWORD Style, DWORD ExStyle, short Width, short Height, const std::string& Caption,
                               const std::string& FontName, short FontSize) {
  // DS_SETFONT is always set, so the point size and typeface follow the caption.
  AddDword(Style | DS_SETFONT);
  AddDword(ExStyle);
  AddWord(0);  // item count, set as items come
  AddWord(0);  // x, y
  AddWord(0);
  AddWord(static_cast<std::uint16_t>(Width));
  AddWord(static_cast<std::uint16_t>(Height));
  AddWord(0);  // no menu
  AddWord(0);  // the dialog class
  AddText(Caption);
  AddWord(static_cast<std::uint16_t>(FontSize));
  AddText(FontName);
}

void DialogTemplate::AlignToDword() {
  // Item headers must start on a DWORD boundary; an odd count of 16-bit words leaves the end 2
  // bytes past one, so a zero word pads it.
  if (words_.size() % 2 != 0) words_.push_back(0);
}

void DialogTemplate::AddDword(DWORD D) {
  words_.push_back(static_cast<std::uint16_t>(D & 0xFFFFu));
  words_.push_back(static_cast<std::uint16_t>(D >> 16));
}

void DialogTemplate::AddText(const std::string& Text) {
  // The template's strings are UTF-16: the 8-bit text in the system code page widened.
  if (!Text.empty()) {
    // The first call only measures; an empty text writes just the terminating zero.
    const int n = MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), wide.data(), n);
    for (wchar_t c : wide) words_.push_back(static_cast<std::uint16_t>(c));
  }
  words_.push_back(0);
}

void DialogTemplate::AddItemHeader(int Id, DWORD Style, short X, short Y, short Width, short Height, DWORD ExStyle) {
  AlignToDword();
  AddDword(Style | WS_CHILD);
  AddDword(ExStyle);
  AddWord(static_cast<std::uint16_t>(X));
  AddWord(static_cast<std::uint16_t>(Y));
  AddWord(static_cast<std::uint16_t>(Width));
  AddWord(static_cast<std::uint16_t>(Height));
  AddWord(static_cast<std::uint16_t>(Id));
  ++count_;
  // Style and extended style take two words each, so the item count sits at index 4; it is
  // rewritten for each item, so the third item leaves 3 there.
  words_[4] = static_cast<std::uint16_t>(count_);  // cdit: after style and extended style
}

void DialogTemplate::AddItem(DialogItemClass Class, int Id, const std::string& Text, DWORD Style, short X, short Y,
                             short Width, short Height, DWORD ExStyle) {
  AddItemHeader(Id, Style, X, Y, Width, Height, ExStyle);
  // 0xFFFF marks the next word as a predefined class atom.
  AddWord(0xFFFF);
  AddWord(static_cast<std::uint16_t>(Class));
  AddText(Text);
  AddWord(0);  // no creation data
}

void DialogTemplate::AddItem(const std::string& ClassName, int Id, const std::string& Text, DWORD Style, short X,
                             short Y, short Width, short Height, DWORD ExStyle) {
  AddItemHeader(Id, Style, X, Y, Width, Height, ExStyle);
  AddText(ClassName);
  AddText(Text);
  AddWord(0);
}

// ------------------------------------------------------------------ ModalDialog

namespace {
constexpr const char* kDialogProp = "KaloRuntimeDialog";
}

ModalDialog::ModalDialog(DialogTemplate Template) : template_(std::move(Template)) {}

ModalDialog::~ModalDialog() = default;

INT_PTR ModalDialog::Execute(HWND Owner) {
  // Blocks until EndDialog; this reaches DialogProc as the WM_INITDIALOG parameter, and handle_ is
  // cleared because the window is gone by now.
  const INT_PTR result = User32().DialogBoxIndirectParamA(GetModuleHandleA(nullptr), template_.Data(), Owner,
                                                 &ModalDialog::DialogProc, reinterpret_cast<LPARAM>(this));
  handle_ = nullptr;
  return result;
}

void ModalDialog::End(INT_PTR Result) {
  // Does nothing before Execute or after it returned.
  if (handle_ != nullptr) User32().EndDialog(handle_, Result);
}

std::string ModalDialog::ItemText(int Id) const {
  return WindowText(Item(Id));
}

void ModalDialog::SetItemText(int Id, const std::string& Text) { User32().SetDlgItemTextA(handle_, Id, Text.c_str()); }

INT_PTR CALLBACK ModalDialog::DialogProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
  // Messages sent before WM_INITDIALOG find no property and are answered FALSE, leaving them to
  // default handling.
  auto* self = static_cast<ModalDialog*>(User32().GetPropA(Wnd, kDialogProp));
  if (self == nullptr && Msg == WM_INITDIALOG) {
    self = reinterpret_cast<ModalDialog*>(LParam);
    self->handle_ = Wnd;
    User32().SetPropA(Wnd, kDialogProp, self);
  }
  if (self == nullptr) return FALSE;
  const INT_PTR result = self->Dispatch(Msg, WParam, LParam);
  // The cleanup runs after dispatch, so OnMessage still sees WM_NCDESTROY with handle_ set.
  if (Msg == WM_NCDESTROY) {
    User32().RemovePropA(Wnd, kDialogProp);
    self->handle_ = nullptr;
  }
  return result;
}

INT_PTR ModalDialog::Dispatch(UINT Msg, WPARAM WParam, LPARAM LParam) noexcept {
  try {
    if (Msg == WM_INITDIALOG) return OnInit() ? TRUE : FALSE;
    bool handled = false;
    const INT_PTR result = OnMessage(Msg, WParam, LParam, handled);
    // Unhandled messages answer FALSE so the system processes them, whatever OnMessage returned.
    return handled ? result : FALSE;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (sink_) {
      try {
        // The sink runs inside this noexcept procedure, so its own exceptions are swallowed.
        sink_(error);
      } catch (...) {
      }
    }
    // A dialog that could not open is no dialog to leave on the screen.
    if (Msg == WM_INITDIALOG) User32().EndDialog(handle_, -1);
    return FALSE;
  }
}

// ------------------------------------------------------------------ controls by id

void DialogTab::Add(const std::string& Title) {
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  std::string text = Title;
  item.pszText = text.data();
  // Inserting at the current count appends the tab.
  User32().SendMessageA(wnd_, TCM_INSERTITEMA, static_cast<WPARAM>(Count()), reinterpret_cast<LPARAM>(&item));
}

int DialogTab::Count() const { return static_cast<int>(User32().SendMessageA(wnd_, TCM_GETITEMCOUNT, 0, 0)); }
int DialogTab::Selected() const { return static_cast<int>(User32().SendMessageA(wnd_, TCM_GETCURSEL, 0, 0)); }
void DialogTab::Select(int Index) { User32().SendMessageA(wnd_, TCM_SETCURSEL, static_cast<WPARAM>(Index), 0); }

RECT DialogTab::DisplayRect(HWND Dialog) const {
  RECT r{};
  User32().GetClientRect(wnd_, &r);
  // With FALSE, TCM_ADJUSTRECT shrinks the whole control rectangle to the area below the tabs; its
  // two corners are then mapped as two POINTs into the dialog's client coordinates.
  User32().SendMessageA(wnd_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&r));
  User32().MapWindowPoints(wnd_, Dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void DialogListView::AddColumn(const std::string& Title, int Width, int Format) {
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
  std::string text = Title;
  column.pszText = text.data();
  column.cx = Width;
  column.fmt = Format;
  User32().SendMessageA(wnd_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(ColumnCount()), reinterpret_cast<LPARAM>(&column));
}

int DialogListView::ColumnCount() const {
  HWND header = reinterpret_cast<HWND>(User32().SendMessageA(wnd_, LVM_GETHEADER, 0, 0));
  // Columns are counted through the list's header control; the count is 0 when there is none.
  return header != nullptr ? static_cast<int>(User32().SendMessageA(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
}

int DialogListView::ColumnWidth(int Column) const {
  return static_cast<int>(User32().SendMessageA(wnd_, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(Column), 0));
}

int DialogListView::ItemCount() const { return static_cast<int>(User32().SendMessageA(wnd_, LVM_GETITEMCOUNT, 0, 0)); }

void DialogListView::SetRedraw(bool On) {
  User32().SendMessageA(wnd_, WM_SETREDRAW, On ? TRUE : FALSE, 0);
  // The whole list is invalidated with erase so rows added while redraw was off get painted.
  if (On) User32().InvalidateRect(wnd_, nullptr, TRUE);
}

namespace {

struct StreamSource {
  const std::string* Text;
  std::size_t At;
};

DWORD CALLBACK ReadStream(DWORD_PTR Cookie, LPBYTE Buffer, LONG Wanted, LONG* Given) {
  auto* source = reinterpret_cast<StreamSource*>(Cookie);
  const std::size_t left = source->Text->size() - source->At;
  // A negative Wanted counts as 0. Example: 10,000 bytes read in 4,096-byte requests give 4,096,
  // 4,096, 1,808, then 0, which ends the stream.
  const std::size_t n = std::min(left, static_cast<std::size_t>(std::max<LONG>(Wanted, 0)));
  std::memcpy(Buffer, source->Text->data() + source->At, n);
  source->At += n;
  *Given = static_cast<LONG>(n);
  return 0;
}

}  // namespace

bool DialogRichEdit::SetRichText(const std::string& Rtf) {
  // The limit first: streamed text stops at the default limit of 32,767 characters.
  User32().SendMessageA(wnd_, EM_EXLIMITTEXT, 0, static_cast<LPARAM>(std::max<std::size_t>(Rtf.size() + 1, 64 * 1024)));
  StreamSource source{&Rtf, 0};
  EDITSTREAM stream{};
  stream.dwCookie = reinterpret_cast<DWORD_PTR>(&source);
  stream.pfnCallback = &ReadStream;
  User32().SendMessageA(wnd_, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&stream));
  // Fails when the stream reported an error or the control stopped before consuming every byte.
  return stream.dwError == 0 && source.At == Rtf.size();
}

std::string DialogRichEdit::Text() const {
  return WindowText(wnd_);
}

std::string DialogEdit::Text() const {
  return WindowText(wnd_);
}
