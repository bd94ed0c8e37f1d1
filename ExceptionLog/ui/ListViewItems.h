// A report-mode list view with owner-drawn fixed rows turned into a list with
// collapsible groups: header rows with a plus/minus sign and a coloured bold title,
// nested headers indented one step, blank separator rows, and data rows with a
// 16 × 16 icon and cells drawn with ellipsis and column alignment. Win32.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv {

struct TListViewItemRec {
  HWND ListView = nullptr;
  std::vector<std::string> Cells;
  int Icon = -1;
  std::uint8_t Indent = 0;
  std::uint8_t HeaderFlags = 0;
  bool IsHeader = false;
  bool Expanded = true;
  bool IsBlank = false;
  bool Visible = true;
  std::string Title;
  TListViewItemRec* Previous = nullptr;
};

class TListViewItems {
 public:
  explicit TListViewItems(HWND listView);
  ~TListViewItems();
  TListViewItems(const TListViewItems&) = delete;
  TListViewItems& operator=(const TListViewItems&) = delete;

  void AddRow(const std::vector<std::string>& cells, const std::string& title, bool isHeader,
              std::uint8_t headerFlags, int icon);
  // Expands or collapses the header row shown as item; point in list coordinates.
  // With signOnly only a point on the sign counts. True when it toggled.
  bool Toggle(int item, POINT point, bool signOnly);
  // Draws one row (the list's owner-draw request); true.
  bool DrawRow(const DRAWITEMSTRUCT& draw);

  std::size_t Count() const noexcept { return rows_.size(); }
  const TListViewItemRec& Row(std::size_t i) const { return *rows_[i]; }
  // The record of a list item, or null.
  TListViewItemRec* RecordOfItem(int item) const;

 private:
  void FirstRow();
  void InsertItem(int position, TListViewItemRec& rec);

  HWND list_;
  HDC dc_;
  std::vector<std::unique_ptr<TListViewItemRec>> rows_;
  HBITMAP bitmaps_[6] = {};
  HIMAGELIST images_ = nullptr;
  HBRUSH selected_, unselected_, focusSelected_, focusOther_, underline_, separator_;
  HFONT bold_ = nullptr;
  bool columnsKnown_ = false;
  std::vector<int> alignments_;  // DT_LEFT, DT_CENTER, DT_RIGHT per column
  std::string indentText_;
  int indentStep_ = 14;
  int level_ = 0;
  TListViewItemRec* lastParent_ = nullptr;
  bool drawInitialised_ = false;
};

}  // namespace cv
