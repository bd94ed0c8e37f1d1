// The toolkit's controls: a form (a top-level window of a class of its own) and the
// child controls the program's window uses, each an ordinary Win32 window of a
// standard class (BUTTON, STATIC, EDIT) subclassed by the toolkit.
//
// Every message of these windows passes through the toolkit's window procedure,
// which catches whatever a handler raises and hands it to the application's
// HandleException (see Application.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Form;

// A colour: an RGB value, or one of the system colours (ColorValue::System).
class ColorValue {
 public:
  constexpr ColorValue(COLORREF Rgb) : value_(Rgb & 0x00FFFFFFu) {}  // NOLINT: implicit by design
  static constexpr ColorValue System(int Index) { return ColorValue(0x80000000u | std::uint32_t(Index), 0); }
  // The RGB value now, a system colour read from the system.
  COLORREF Rgb() const;
  bool IsSystem() const noexcept { return (value_ & 0x80000000u) != 0; }
  friend constexpr bool operator==(ColorValue a, ColorValue b) { return a.value_ == b.value_; }

 private:
  constexpr ColorValue(std::uint32_t v, int) : value_(v) {}
  std::uint32_t value_;
};

inline constexpr ColorValue kWindowTextColor = ColorValue::System(COLOR_WINDOWTEXT);
inline constexpr ColorValue kWindowColor = ColorValue::System(COLOR_WINDOW);
inline constexpr ColorValue kButtonFaceColor = ColorValue::System(COLOR_BTNFACE);
inline constexpr ColorValue kPurple = RGB(128, 0, 128);
inline constexpr ColorValue kNavy = RGB(0, 0, 128);

// A font of a control. Height is the character height in pixels (the
// font is made with a negative logical height), Bold picks the bold weight.
struct FontSpec {
  std::string Name = "MS Sans Serif";
  int Height = 11;
  bool Bold = false;
  ColorValue Color = kWindowTextColor;
};

class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The control that owns a window of the toolkit, or null.
  static Control* FromHandle(HWND Wnd) noexcept;

  HWND Handle() const noexcept { return handle_; }
  int Id() const noexcept { return id_; }

  std::string Text() const;
  virtual void SetText(const std::string& Text);

  bool Visible() const;
  void SetVisible(bool Visible);

  // Position and size in the parent's client coordinates (a form: on the screen,
  // outer size).
  void SetBounds(int Left, int Top, int Width, int Height);
  RECT BoundsRect() const;

  const FontSpec& Font() const noexcept { return font_; }
  virtual void SetFont(const FontSpec& Font);

  // Background colour.
  ColorValue Color() const noexcept { return color_; }
  void SetColor(ColorValue Color);

  // The window procedure of forms (registered by Application::RegisterWindowClass).
  static LRESULT CALLBACK FormWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

 protected:
  Control() = default;
  // Makes a child window of a standard class and subclasses it.
  void CreateChild(Form& Parent, const char* ClassName, DWORD Style, DWORD ExStyle, int Id, int Left, int Top,
                   int Width, int Height, const std::string& Text);

  // Every message of the window; the default passes it to the class's own
  // procedure (DefWindowProc for forms).
  virtual LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam);
  LRESULT DefaultHandler(UINT Msg, WPARAM WParam, LPARAM LParam);

  // Notifications that arrive at the parent form and belong to this control.
  virtual void Command(WORD NotifyCode) { (void)NotifyCode; }
  virtual bool DrawItem(const DRAWITEMSTRUCT& Item) {
    (void)Item;
    return false;
  }
  // Sets the text and background colours for painting; returns the background brush.
  virtual HBRUSH CtlColor(HDC Dc);

  void Attach(HWND Wnd);
  void Detach() noexcept;

  HWND handle_ = nullptr;
  WNDPROC class_proc_ = nullptr;  // the standard class's procedure of a subclassed child
  int id_ = 0;
  FontSpec font_;
  HFONT hfont_ = nullptr;
  ColorValue color_ = kButtonFaceColor;
  HBRUSH brush_ = nullptr;
  COLORREF brush_rgb_ = 0;

  friend class Form;

 private:
  static LRESULT CALLBACK ChildWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
  static LRESULT Route(Control* Self, HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) noexcept;
};

// A top-level window whose window class has its own name (the C++ class name of the
// form, so the window tells which form it is). Background: the button face colour.
class Form : public Control {
 public:
  Form(const std::string& ClassName, const std::string& Caption, int Left, int Top, int Width, int Height);
  ~Form() override;

  // Shows the window and puts the focus on the first control in tab order.
  void Show();
  void Close();

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override;

 private:
  HWND focused_ = nullptr;  // the control that had the focus when the form was deactivated
};

// A push button. The system's push buttons draw their text in the system's colour,
// so this one draws itself to show the font colour the program gave it.
class Button : public Control {
 public:
  Button(Form& Parent, int Id, int Left, int Top, int Width, int Height, const std::string& Caption);

  std::function<void(Control* Sender)> OnClick;
  // What a click does: runs OnClick.
  virtual void Click();

 protected:
  void Command(WORD NotifyCode) override;
  bool DrawItem(const DRAWITEMSTRUCT& Item) override;
};

// A one-line text. With AutoSize (the default) the label takes the size of its
// text in its font whenever either changes; its top-left corner stays.
class Label : public Control {
 public:
  Label(Form& Parent, int Id, int Left, int Top, int Width, int Height, const std::string& Caption,
        bool Visible = true);

  void SetText(const std::string& Text) override;
  void SetFont(const FontSpec& Font) override;
  bool AutoSize() const noexcept { return auto_size_; }
  void SetAutoSize(bool AutoSize);

 private:
  void AdjustSize();
  bool auto_size_ = true;
};

// A multi-line, word-wrapping text box with a vertical scroll bar. The user may edit
// it; the program clears it and appends lines. Tab moves on to the next control.
class Memo : public Control {
 public:
  Memo(Form& Parent, int Id, int Left, int Top, int Width, int Height);

  void Clear();
  // Appends Line as a line of its own (CR LF after it).
  void Append(const std::string& Line);
  // The text split at its line breaks; a final line break ends the last line.
  std::vector<std::string> Lines() const;

 protected:
  LRESULT WndProc(UINT Msg, WPARAM WParam, LPARAM LParam) override;
};
