/*
 * Implements the toolkit's controls over plain Win32 windows. Each window is linked to its Control
 * through a window property, and FromHandle reads that link back. A form passes its own pointer as
 * the creation parameter and is attached at WM_NCCREATE. A child is created with a standard class
 * and then subclassed to ChildWindowProc. Both window procedures go through Route, which runs the
 * virtual WndProc under GuardMessage and detaches at WM_NCDESTROY. Form::WndProc hands WM_COMMAND,
 * WM_DRAWITEM and colour messages to the child named in them, so clicks, owner drawing and colours
 * are handled by the child objects.
 */
#include "runtime/Controls.h"

#include "runtime/Application.h"
#include "runtime/Exception.h"
#include "runtime/SystemLibraries.h"

namespace {

// The window property that links a window to its Control. A property, not
// GWLP_USERDATA, because the standard classes' windows may be used by others.
constexpr const char* kControlProp = "KaloRuntimeControl";

}  // namespace

COLORREF ColorValue::Rgb() const {
  // A system colour keeps its COLOR_ index in the low byte and the high bit as a marker; an RGB
  // value is stored masked to 24 bits, so its high bit is always clear.
  if (IsSystem()) return User32().GetSysColor(static_cast<int>(value_ & 0xFFu));
  return value_;
}

// ------------------------------------------------------------------ Control

Control::~Control() {
  // DestroyWindow sends WM_NCDESTROY through Route, which already detaches; Detach returns at once
  // when handle_ is null, so the second call is harmless.
  if (handle_ != nullptr) {
    HWND wnd = handle_;
    User32().DestroyWindow(wnd);  // WM_NCDESTROY detaches
    Detach();
  }
  // GDI objects are deleted only after the window is gone, so the window never holds a deleted
  // font.
  if (hfont_ != nullptr) Gdi32().DeleteObject(hfont_);
  if (brush_ != nullptr) Gdi32().DeleteObject(brush_);
}

Control* Control::FromHandle(HWND Wnd) noexcept {
  if (Wnd == nullptr) return nullptr;
  // Windows without the property, or already detached, give null.
  return static_cast<Control*>(User32().GetPropA(Wnd, kControlProp));
}

void Control::Attach(HWND Wnd) {
  handle_ = Wnd;
  User32().SetPropA(Wnd, kControlProp, this);
}

void Control::Detach() noexcept {
  if (handle_ == nullptr) return;
  User32().RemovePropA(handle_, kControlProp);
  // The class procedure is put back only while the window still exists, so that later messages
  // skip ChildWindowProc.
  if (class_proc_ != nullptr && User32().IsWindow(handle_))
    User32().SetWindowLongPtrA(handle_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(class_proc_));
  handle_ = nullptr;
}

void Control::CreateChild(Form& Parent, const char* ClassName, DWORD Style, DWORD ExStyle, int Id, int Left,
                          int Top, int Width, int Height, const std::string& Text) {
  id_ = Id;
  // The control id travels in the HMENU argument; it comes back in WM_COMMAND and is what
  // DM_GETDEFID returns.
  HWND wnd = CreateWindowExA(ExStyle, ClassName, Text.c_str(), Style | WS_CHILD | WS_CLIPSIBLINGS, Left, Top, Width,
                             Height, Parent.Handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                             Application::Instance() ? Application::Instance()->Handle() : GetModuleHandleA(nullptr),
                             nullptr);
  if (wnd == nullptr) ThrowLastSystemError(std::string("Creating a ") + ClassName + " window");
  // Attached before subclassing, so ChildWindowProc finds the control from its first message;
  // messages sent during CreateWindowExA reach only the class procedure.
  Attach(wnd);
  // SetWindowLongPtrA returns the previous procedure, which DefaultHandler forwards to and Detach
  // restores.
  class_proc_ = reinterpret_cast<WNDPROC>(
      User32().SetWindowLongPtrA(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Control::ChildWindowProc)));
  // Creates the HFONT for the default FontSpec and sends WM_SETFONT; this runs from the derived
  // constructor's body, so Label's override also sizes the label.
  SetFont(font_);
}

LRESULT Control::DefaultHandler(UINT Msg, WPARAM WParam, LPARAM LParam) {
  if (class_proc_ != nullptr) return User32().CallWindowProcA(class_proc_, handle_, Msg, WParam, LParam);
  return User32().DefWindowProcA(handle_, Msg, WParam, LParam);
}

LRESULT Control::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) { return DefaultHandler(Msg, WParam, LParam); }

LRESULT Control::Route(Control* Self, HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) noexcept {
  LRESULT result = 0;
  bool handled = false;
  GuardMessage(Self, [&] {
    // handled stays false only when WndProc threw, because GuardMessage has then dealt with the
    // exception.
    result = Self->WndProc(Msg, WParam, LParam);
    handled = true;
  });
  if (!handled) {
    // The handler raised and the exception has been dealt with. Messages whose
    // answer the system relies on still get the default one.
    if (Msg == WM_NCCREATE) return TRUE;
    if (Msg == WM_NCDESTROY || Msg == WM_DESTROY) result = 0;
  }
  if (Msg == WM_NCDESTROY) {
    // The procedure is read before Detach, which hands the window back to it.
    WNDPROC class_proc = Self->class_proc_;
    Self->Detach();
    // A subclassed child still owes its class procedure the last message.
    if (class_proc != nullptr) return User32().CallWindowProcA(class_proc, Wnd, Msg, WParam, LParam);
  }
  return result;
}

LRESULT CALLBACK Control::ChildWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
  Control* self = FromHandle(Wnd);
  // A window already detached, or not yet attached, gets the default processing.
  if (self == nullptr) return User32().DefWindowProcA(Wnd, Msg, WParam, LParam);
  return Route(self, Wnd, Msg, WParam, LParam);
}

LRESULT CALLBACK Control::FormWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
  Control* self = FromHandle(Wnd);
  if (self == nullptr && Msg == WM_NCCREATE) {
    // The Form constructor passes this as lpCreateParams; attaching here sets handle_ before
    // CreateWindowExA returns, so WM_NCCREATE and WM_CREATE reach Form::WndProc (not a derived
    // override, since the derived constructor has not run yet).
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(LParam);
    self = static_cast<Control*>(cs->lpCreateParams);
    if (self != nullptr) self->Attach(Wnd);
  }
  // Messages before WM_NCCREATE (WM_GETMINMAXINFO) come before the form is known.
  if (self == nullptr) return User32().DefWindowProcA(Wnd, Msg, WParam, LParam);
  return Route(self, Wnd, Msg, WParam, LParam);
}

std::string Control::Text() const {
  if (handle_ == nullptr) return {};
  int n = User32().GetWindowTextLengthA(handle_);
  // One extra character for the terminator GetWindowTextA writes; resize then keeps only the
  // characters actually copied.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  n = User32().GetWindowTextA(handle_, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return text;
}

void Control::SetText(const std::string& Text) {
  // A failure is raised through ThrowLastSystemError.
  if (!User32().SetWindowTextA(handle_, Text.c_str())) ThrowLastSystemError("Setting a window text");
}

// Reads the window's own WS_VISIBLE bit, so a shown child of a hidden form still counts as
// visible.
bool Control::Visible() const { return handle_ != nullptr && (User32().GetWindowLongA(handle_, GWL_STYLE) & WS_VISIBLE) != 0; }

void Control::SetVisible(bool Visible) { User32().ShowWindow(handle_, Visible ? SW_SHOW : SW_HIDE); }

void Control::SetBounds(int Left, int Top, int Width, int Height) {
  User32().SetWindowPos(handle_, nullptr, Left, Top, Width, Height, SWP_NOZORDER | SWP_NOACTIVATE);
}

RECT Control::BoundsRect() const {
  RECT r = {};
  User32().GetWindowRect(handle_, &r);
  HWND parent = GetParent(handle_);
  if (parent != nullptr && (User32().GetWindowLongA(handle_, GWL_STYLE) & WS_CHILD) != 0)
    User32().MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void Control::SetFont(const FontSpec& Font) {
  // A negative height asks for the character height rather than the cell height.
  HFONT font = Gdi32().CreateFontA(-Font.Height, 0, 0, 0, Font.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, Font.Name.c_str());
  // Thrown before any state changes, so the control keeps its old font.
  if (font == nullptr) throw EOutOfResources("Cannot create the font " + Font.Name);
  font_ = Font;
  // The new font is sent before the old one is deleted, so the window never refers to a deleted
  // font.
  if (handle_ != nullptr) User32().SendMessageA(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (hfont_ != nullptr) Gdi32().DeleteObject(hfont_);
  hfont_ = font;
}

void Control::SetColor(ColorValue Color) {
  color_ = Color;
  // Repainting makes the parent ask for colours again, and CtlColor then uses the new value.
  if (handle_ != nullptr) User32().InvalidateRect(handle_, nullptr, TRUE);
}

HBRUSH Control::CtlColor(HDC Dc) {
  COLORREF bg = color_.Rgb();
  // The brush is rebuilt only when the resolved RGB differs, for example when a system colour has
  // changed; a failed creation leaves the old brush in place.
  if (brush_ == nullptr || brush_rgb_ != bg) {
    HBRUSH brush = Gdi32().CreateSolidBrush(bg);
    if (brush == nullptr) throw EOutOfResources("Cannot create a brush");
    if (brush_ != nullptr) Gdi32().DeleteObject(brush_);
    brush_ = brush;
    brush_rgb_ = bg;
  }
  Gdi32().SetTextColor(Dc, font_.Color.Rgb());
  Gdi32().SetBkColor(Dc, bg);
  // The brush stays owned by the control and is deleted in its destructor.
  return brush_;
}

// ------------------------------------------------------------------ Form

Form::Form(const std::string& ClassName, const std::string& Caption, int Left, int Top, int Width, int Height) {
  Application* app = Application::Instance();
  if (app == nullptr) throw Exception("A form needs an application object");
  // A system colour index plus 1 used as the class brush stands for that system colour's brush.
  app->RegisterWindowClass(ClassName, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1)));
  color_ = kButtonFaceColor;
  // WS_EX_CONTROLPARENT lets dialog navigation in IsDialogMessageA reach the child controls.
  HWND wnd = CreateWindowExA(WS_EX_CONTROLPARENT, ClassName.c_str(), Caption.c_str(),
                             WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, Left, Top, Width, Height, nullptr, nullptr,
                             app->Handle(), this);
  // handle_ was already set by FormWindowProc during WM_NCCREATE.
  if (wnd == nullptr) ThrowLastSystemError("Creating the window " + ClassName);
  SetFont(font_);
}

Form::~Form() {
  if (handle_ != nullptr) {
    // Destroyed here while the object is still a Form, so WM_DESTROY reaches Form::WndProc and the
    // main form still posts WM_QUIT.
    User32().DestroyWindow(handle_);
    Detach();
  }
}

void Form::Show() {
  User32().ShowWindow(handle_, SW_SHOWNORMAL);
  User32().UpdateWindow(handle_);
  User32().SetForegroundWindow(handle_);
  HWND first = GetNextDlgTabItem(handle_, nullptr, FALSE);
  // GetNextDlgTabItem with a null start gives the first WS_TABSTOP control.
  if (first != nullptr) User32().SetFocus(first);
}

// Posted, so Close returns before the window is destroyed; WM_CLOSE then destroys it from the
// message loop.
void Form::Close() { User32().PostMessageA(handle_, WM_CLOSE, 0, 0); }

LRESULT Form::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) {
  switch (Msg) {
    case WM_COMMAND: {
      // For a control notification, LParam is the child's window; menu and accelerator commands
      // carry 0 and fall through to the default handling.
      Control* child = FromHandle(reinterpret_cast<HWND>(LParam));
      if (child != nullptr && child != this) {
        // Run under the child's own guard, so the handler receives the child as Sender.
        GuardMessage(child, [&] { child->Command(HIWORD(WParam)); });
        return 0;
      }
      break;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(LParam);
      Control* child = FromHandle(item->hwndItem);
      if (child != nullptr && child != this) {
        bool drawn = false;
        GuardMessage(child, [&] { drawn = child->DrawItem(*item); });
        // TRUE tells the system the item was drawn.
        return drawn ? TRUE : FALSE;
      }
      break;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN: {
      Control* child = FromHandle(reinterpret_cast<HWND>(LParam));
      // The returned brush belongs to the child and must stay valid after this call.
      if (child != nullptr && child != this) return reinterpret_cast<LRESULT>(child->CtlColor(reinterpret_cast<HDC>(WParam)));
      break;
    }
    case WM_ACTIVATE:
      // Give the focus back to the control that had it, as a dialog does.
      if (LOWORD(WParam) == WA_INACTIVE) {
        HWND focus = User32().GetFocus();
        // The focus is remembered only when it lies inside this form.
        if (focus != nullptr && IsChild(handle_, focus)) focused_ = focus;
      } else {
        HWND target = (focused_ != nullptr && User32().IsWindow(focused_) && IsChild(handle_, focused_))
                          ? focused_
                          : GetNextDlgTabItem(handle_, nullptr, FALSE);
        if (target != nullptr) User32().SetFocus(target);
        // Returning without the default handling keeps DefWindowProc from moving the focus to the
        // form window itself.
        return 0;
      }
      break;
    case DM_GETDEFID: {
      // Enter presses the focused button, as in a dialog whose default button
      // follows the focus; with no button focused there is none.
      Control* focus = FromHandle(User32().GetFocus());
      // IsDialogMessageA asks for this on Enter; only a focused Button answers, with its id and
      // DC_HASDEFID.
      if (focus != nullptr && focus != this && dynamic_cast<Button*>(focus) != nullptr)
        return MAKELRESULT(focus->Id(), DC_HASDEFID);
      return 0;
    }
    case WM_CLOSE:
      User32().DestroyWindow(handle_);
      return 0;
    case WM_DESTROY: {
      Application* app = Application::Instance();
      // Only the main form's destruction ends Application::Run; destroying another form leaves the
      // loop running.
      if (app != nullptr && app->MainForm() == this) User32().PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefaultHandler(Msg, WParam, LParam);
}

// ------------------------------------------------------------------ Button

Button::Button(Form& Parent, int Id, int Left, int Top, int Width, int Height, const std::string& Caption) {
  color_ = kButtonFaceColor;
  // BS_OWNERDRAW makes the form receive WM_DRAWITEM, which reaches DrawItem below.
  CreateChild(Parent, "BUTTON", WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 0, Id, Left, Top, Width, Height, Caption);
}

void Button::Click() {
  // An empty OnClick makes a click do nothing.
  if (OnClick) OnClick(this);
}

void Button::Command(WORD NotifyCode) {
  if (NotifyCode == BN_CLICKED) Click();
}

bool Button::DrawItem(const DRAWITEMSTRUCT& Item) {
  HDC dc = Item.hDC;
  RECT r = Item.rcItem;
  const bool pushed = (Item.itemState & ODS_SELECTED) != 0;
  const bool focused = (Item.itemState & ODS_FOCUS) != 0;
  const bool disabled = (Item.itemState & ODS_DISABLED) != 0;
  if (focused) {
    // The focused button has the dark outer frame of the default button.
    User32().FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
    // The push frame is drawn one pixel inside the dark focus frame.
    User32().InflateRect(&r, -1, -1);
  }
  DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));
  std::string caption = Text();
  HGDIOBJ old_font = Gdi32().SelectObject(dc, hfont_);
  Gdi32().SetBkMode(dc, TRANSPARENT);
  Gdi32().SetTextColor(dc, disabled ? User32().GetSysColor(COLOR_GRAYTEXT) : font_.Color.Rgb());
  RECT text = r;
  // The caption moves one pixel down and right while the button is pressed.
  if (pushed) User32().OffsetRect(&text, 1, 1);
  User32().DrawTextA(dc, caption.c_str(), static_cast<int>(caption.size()), &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  Gdi32().SelectObject(dc, old_font);
  if (focused) {
    RECT f = r;
    User32().InflateRect(&f, -4, -4);
    DrawFocusRect(dc, &f);
  }
  return true;
}

// ------------------------------------------------------------------ Label

Label::Label(Form& Parent, int Id, int Left, int Top, int Width, int Height, const std::string& Caption,
             bool Visible) {
  color_ = kButtonFaceColor;
  // SS_NOPREFIX shows an ampersand as it is, which matches DT_NOPREFIX in AdjustSize.
  CreateChild(Parent, "STATIC", (Visible ? WS_VISIBLE : 0) | SS_LEFT | SS_NOPREFIX, 0, Id, Left, Top, Width, Height,
              Caption);
  AdjustSize();
}

void Label::SetText(const std::string& Text) {
  Control::SetText(Text);
  AdjustSize();
}

void Label::SetFont(const FontSpec& Font) {
  Control::SetFont(Font);
  AdjustSize();
}

void Label::SetAutoSize(bool AutoSize) {
  auto_size_ = AutoSize;
  AdjustSize();
}

void Label::AdjustSize() {
  if (!auto_size_ || handle_ == nullptr) return;
  std::string text = Text();
  HDC dc = User32().GetDC(handle_);
  if (dc == nullptr) return;
  HGDIOBJ old_font = Gdi32().SelectObject(dc, hfont_);
  RECT r = {0, 0, 0, 0};
  // An empty label keeps the height of one line.
  User32().DrawTextA(dc, text.empty() ? " " : text.c_str(), text.empty() ? 1 : static_cast<int>(text.size()), &r,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_EXPANDTABS);
  if (text.empty()) r.right = r.left;
  Gdi32().SelectObject(dc, old_font);
  User32().ReleaseDC(handle_, dc);
  // SWP_NOMOVE keeps the top-left corner and applies only the measured size.
  User32().SetWindowPos(handle_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  User32().InvalidateRect(handle_, nullptr, TRUE);
}

// ------------------------------------------------------------------ Memo

Memo::Memo(Form& Parent, int Id, int Left, int Top, int Width, int Height) {
  color_ = kWindowColor;
  CreateChild(Parent, "EDIT", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
              WS_EX_CLIENTEDGE, Id, Left, Top, Width, Height, "");
  // No limit but the system's: every line the program appends must fit.
  User32().SendMessageA(handle_, EM_LIMITTEXT, 0, 0);
}

void Memo::Clear() { SetText(""); }

void Memo::Append(const std::string& Line) {
  const LRESULT length = User32().GetWindowTextLengthA(handle_);
  std::string insert;
  if (length > 0) {
    // The last line is empty exactly when the text ends with a line break.
    LRESULT last = User32().SendMessageA(handle_, EM_GETLINECOUNT, 0, 0) - 1;
    LRESULT start = User32().SendMessageA(handle_, EM_LINEINDEX, static_cast<WPARAM>(last), 0);
    if (User32().SendMessageA(handle_, EM_LINELENGTH, static_cast<WPARAM>(start), 0) != 0) insert = "\r\n";
  }
  insert += Line;
  insert += "\r\n";
  // The selection is placed at the end, so the replacement appends; FALSE keeps the change out of
  // the undo buffer.
  User32().SendMessageA(handle_, EM_SETSEL, static_cast<WPARAM>(length), length);
  User32().SendMessageA(handle_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(insert.c_str()));
}

std::vector<std::string> Memo::Lines() const {
  std::vector<std::string> lines;
  const std::string text = Text();
  std::size_t start = 0;
  // Example: "a\r\n\r\nb" gives "a", "", "b"; "a\r\n" gives only "a"; an empty text gives no
  // lines.
  while (start < text.size()) {
    std::size_t brk = text.find("\r\n", start);
    if (brk == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, brk - start));
    start = brk + 2;
  }
  return lines;
}

LRESULT Memo::WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) {
  // The class procedure answers first, and only the tab bits are cleared from its answer, so
  // IsDialogMessageA moves the focus on Tab.
  LRESULT result = DefaultHandler(Msg, WParam, LParam);
  if (Msg == WM_GETDLGCODE) {
    // Tab and Shift+Tab move to the next control instead of typing a tab.
    const auto* msg = reinterpret_cast<const MSG*>(LParam);
    if (msg != nullptr && (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) && msg->wParam == VK_TAB)
      result &= ~(DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
  }
  return result;
}
