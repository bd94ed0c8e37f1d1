// Modal dialogs of the toolkit built from a DIALOG template made in memory (no
// resource script), driven by a dialog procedure, with their controls reached by id.
//
// A dialog's exceptions never reach Application::HandleException: the dialogs of a
// library may run on a thread that the program's own handling waits for, and a
// handler there would wait for itself. Whatever a dialog procedure raises goes to the
// dialog's error sink (by default dropped) and the message gets its default answer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "runtime/SystemLibraries.h"

// The predefined control classes a template item may name by atom.
enum class DialogItemClass : std::uint16_t {
  Button = 0x0080,
  Edit = 0x0081,
  Static = 0x0082,
  ListBox = 0x0083,
  ScrollBar = 0x0084,
  ComboBox = 0x0085,
};

// A DIALOG template (the classic DLGTEMPLATE form with a font) built item by item.
// Positions and sizes are in dialog units; texts are 8-bit in the system code page.
class DialogTemplate {
 public:
  DialogTemplate(DWORD Style, DWORD ExStyle, short Width, short Height, const std::string& Caption,
                 const std::string& FontName = "MS Sans Serif", short FontSize = 8);

  // An item of a predefined class, or of a class named by its window-class name
  // ("SysTabControl32", "RICHEDIT", ...).
  void AddItem(DialogItemClass Class, int Id, const std::string& Text, DWORD Style, short X, short Y, short Width,
               short Height, DWORD ExStyle = 0);
  void AddItem(const std::string& ClassName, int Id, const std::string& Text, DWORD Style, short X, short Y,
               short Width, short Height, DWORD ExStyle = 0);

  std::size_t ItemCount() const noexcept { return count_; }
  // The template in memory, DWORD-aligned as the system requires.
  const DLGTEMPLATE* Data() const noexcept { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void AlignToDword();
  void AddWord(std::uint16_t W) { words_.push_back(W); }
  void AddDword(DWORD D);
  void AddText(const std::string& Text);
  void AddItemHeader(int Id, DWORD Style, short X, short Y, short Width, short Height, DWORD ExStyle);

  std::vector<std::uint16_t> words_;
  std::size_t count_ = 0;
};

// A modal dialog. Derive and override OnInit/OnMessage; Execute runs it.
class ModalDialog {
 public:
  using ErrorSink = std::function<void(const std::exception_ptr& Error)>;

  explicit ModalDialog(DialogTemplate Template);
  virtual ~ModalDialog();
  ModalDialog(const ModalDialog&) = delete;
  ModalDialog& operator=(const ModalDialog&) = delete;

  // Runs the dialog modally over Owner (may be null) and returns the result given to
  // End; -1 when the dialog could not be created.
  INT_PTR Execute(HWND Owner);
  // Ends the dialog with Result (the modal loop returns it).
  void End(INT_PTR Result);

  HWND Handle() const noexcept { return handle_; }
  HWND Item(int Id) const noexcept { return User32().GetDlgItem(handle_, Id); }
  std::string ItemText(int Id) const;
  void SetItemText(int Id, const std::string& Text);

  // Where the dialog procedure's exceptions go.
  void SetErrorSink(ErrorSink Sink) { sink_ = std::move(Sink); }

 protected:
  // WM_INITDIALOG; the result is the message's (true: the system sets the focus).
  virtual bool OnInit() { return true; }
  // Every other message. Set Handled to answer it; the result is the dialog
  // procedure's (SetWindowLongPtr DWLP_MSGRESULT where a message needs it).
  virtual INT_PTR OnMessage(UINT Msg, WPARAM WParam, LPARAM LParam, bool& Handled) {
    (void)Msg, (void)WParam, (void)LParam, (void)Handled;
    return 0;
  }

 private:
  static INT_PTR CALLBACK DialogProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);
  INT_PTR Dispatch(UINT Msg, WPARAM WParam, LPARAM LParam) noexcept;

  DialogTemplate template_;
  HWND handle_ = nullptr;
  ErrorSink sink_;
};

// Controls of a dialog reached by their id: thin views over the dialog's window,
// valid while it exists.

class DialogCheckBox {
 public:
  DialogCheckBox(HWND Dialog, int Id) : dialog_(Dialog), id_(Id) {}
  bool Checked() const { return User32().IsDlgButtonChecked(dialog_, id_) == BST_CHECKED; }
  void SetChecked(bool Checked) { User32().CheckDlgButton(dialog_, id_, Checked ? BST_CHECKED : BST_UNCHECKED); }

 private:
  HWND dialog_;
  int id_;
};

class DialogTab {
 public:
  DialogTab(HWND Dialog, int Id) : wnd_(User32().GetDlgItem(Dialog, Id)) {}
  HWND Handle() const noexcept { return wnd_; }
  void Add(const std::string& Title);
  int Count() const;
  int Selected() const;
  void Select(int Index);
  // The display area in the dialog's client coordinates.
  RECT DisplayRect(HWND Dialog) const;

 private:
  HWND wnd_;
};

class DialogListView {
 public:
  DialogListView(HWND Dialog, int Id) : wnd_(User32().GetDlgItem(Dialog, Id)) {}
  explicit DialogListView(HWND ListView) : wnd_(ListView) {}
  HWND Handle() const noexcept { return wnd_; }
  // Format is LVCFMT_LEFT, LVCFMT_RIGHT or LVCFMT_CENTER.
  void AddColumn(const std::string& Title, int Width, int Format);
  int ColumnCount() const;
  int ColumnWidth(int Column) const;
  int ItemCount() const;
  // Redrawing off while many rows go in; on redraws the list.
  void SetRedraw(bool On);

 private:
  HWND wnd_;
};

class DialogRichEdit {
 public:
  DialogRichEdit(HWND Dialog, int Id) : wnd_(User32().GetDlgItem(Dialog, Id)) {}
  HWND Handle() const noexcept { return wnd_; }
  // Raises the text limit (the control stops streamed text at 32,767 characters
  // otherwise) and streams Rtf in as rich text; false when the control took less.
  bool SetRichText(const std::string& Rtf);
  // The control's plain text.
  std::string Text() const;

 private:
  HWND wnd_;
};

class DialogEdit {
 public:
  DialogEdit(HWND Dialog, int Id) : wnd_(User32().GetDlgItem(Dialog, Id)) {}
  std::string Text() const;
  void SetText(const std::string& Text) { User32().SetWindowTextA(wnd_, Text.c_str()); }

 private:
  HWND wnd_;
};
