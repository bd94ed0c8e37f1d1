/*
 * Keeps one heap record per added row and puts its address in each list item's lParam, so drawing
 * and toggling read the record straight from the item. AddRow sets up column alignments, the
 * indent step and the bold font on its first call. It then tracks header nesting to choose the
 * indentation and the Previous link, and appends the item. Toggle deletes or reinserts the rows
 * after a header, up to the next blank row, while rows_ keeps owning the records so a reinserted
 * item reuses the same address. DrawRow paints each row from its record, and the destructor frees
 * every GDI object.
 */
#include "ExceptionLog/ui/ListViewItems.h"

#include <commctrl.h>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/ui/DialogBitmaps.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {
// Slots 4 and 5 of bitmaps_ hold the signs; slots 0–3 are the row icons, which also go into the
// image list.
constexpr int kPlus = 4, kMinus = 5;
}  // namespace

TListViewItems::TListViewItems(HWND listView)
    : list_(listView),
      dc_(User32().GetDC(listView)),
      selected_(Gdi32().CreateSolidBrush(RGB(204, 218, 241))),
      unselected_(Gdi32().CreateSolidBrush(RGB(255, 255, 255))),
      focusSelected_(Gdi32().CreateSolidBrush(RGB(49, 106, 197))),
      focusOther_(Gdi32().CreateSolidBrush(RGB(152, 181, 226))),
      underline_(Gdi32().CreateSolidBrush(RGB(123, 164, 224))),
      separator_(Gdi32().CreateSolidBrush(RGB(206, 203, 194))) {
  // The order matters: a row's Icon indexes both the image list and bitmaps_, so the first four
  // entries must line up with the icon numbers passed to AddRow.
  const TDialogBitmap kinds[6] = {TDialogBitmap::Library, TDialogBitmap::Package, TDialogBitmap::Program,
                                  TDialogBitmap::SourceUnit, TDialogBitmap::Plus, TDialogBitmap::Minus};
  for (int i = 0; i < 6; ++i) bitmaps_[i] = MakeDialogBitmap(kinds[i]);
  // Only the four row icons are added; the plus and minus signs are drawn directly from bitmaps_.
  images_ = ComCtl32().ImageList_Create(16, 16, ILC_COLORDDB, 4, 4);
  for (int i = 0; i < 4; ++i) ComCtl32().ImageList_Add(images_, bitmaps_[i], nullptr);
  // The small images give the rows their height.
  User32().SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images_));
}

TListViewItems::~TListViewItems() {
  for (HBRUSH b : {selected_, unselected_, focusSelected_, focusOther_, underline_, separator_}) Gdi32().DeleteObject(b);
  for (HBITMAP b : bitmaps_)
    if (b != nullptr) Gdi32().DeleteObject(b);
  if (bold_ != nullptr) Gdi32().DeleteObject(bold_);
  // The list may still exist; it must not keep a destroyed image list.
  if (User32().IsWindow(list_)) User32().SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, 0);
  if (images_ != nullptr) ComCtl32().ImageList_Destroy(images_);
  // dc_ came from GetDC on the list, so it is released against the same window.
  User32().ReleaseDC(list_, dc_);
}

// Runs once, before the first row is inserted. It records each column's alignment, measures the
// indent step in the list's font, and makes a bold copy of that font for header titles.
void TListViewItems::FirstRow() {
  columnsKnown_ = true;
  HWND header = reinterpret_cast<HWND>(User32().SendMessageA(list_, LVM_GETHEADER, 0, 0));
  // With no header control, one column is assumed.
  const int columns = header != nullptr ? static_cast<int>(User32().SendMessageA(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
  for (int i = 0; i < columns; ++i) {
    LVCOLUMNA c{};
    c.mask = LVCF_FMT;
    User32().SendMessageA(list_, LVM_GETCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&c));
    const int fmt = c.fmt & LVCFMT_JUSTIFYMASK;
    alignments_.push_back(fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT);
  }
  HFONT font = reinterpret_cast<HFONT>(User32().SendMessageA(list_, WM_GETFONT, 0, 0));
  HGDIOBJ old = Gdi32().SelectObject(dc_, font != nullptr ? static_cast<HGDIOBJ>(font) : Gdi32().GetStockObject(DEFAULT_GUI_FONT));
  // The fewest spaces as wide as 14 pixels.
  SIZE size{};
  indentText_.clear();
  // If a space is 4 px wide, four spaces reach 16 px, so indentStep_ becomes 16 rather than 14.
  // The 14-space cap ends the loop for a zero-width font.
  do {
    indentText_ += ' ';
    Gdi32().GetTextExtentPoint32A(dc_, indentText_.c_str(), static_cast<int>(indentText_.size()), &size);
  } while (size.cx < 14 && indentText_.size() < 14);
  indentStep_ = size.cx;
  Gdi32().SelectObject(dc_, old);
  LOGFONTA lf{};
  // When the list reports no font, bold_ stays null and headers use the context's current font.
  if (font != nullptr && Gdi32().GetObjectA(font, sizeof lf, &lf) != 0) {
    lf.lfWeight = FW_BOLD;
    bold_ = Gdi32().CreateFontIndirectA(&lf);
  }
}

// The cells are copied into local strings because pszText needs a writable pointer. lParam carries
// the record address, which RecordOfItem and DrawRow read back.
void TListViewItems::InsertItem(int position, TListViewItemRec& rec) {
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
  item.iItem = position;
  std::string first = rec.Cells.empty() ? std::string() : rec.Cells[0];
  item.pszText = first.data();
  item.iImage = rec.Icon;
  item.lParam = reinterpret_cast<LPARAM>(&rec);
  const int at = static_cast<int>(User32().SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  for (std::size_t i = 1; i < rec.Cells.size(); ++i) {
    LVITEMA sub{};
    sub.iSubItem = static_cast<int>(i);
    std::string text = rec.Cells[i];
    sub.pszText = text.data();
    User32().SendMessageA(list_, LVM_SETITEMTEXTA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&sub));
  }
}

// level_ counts the headers seen since the last blank row. For example, header, data, header, data
// gives levels 1, 1, 2, 2, so only the last two rows are indented.
void TListViewItems::AddRow(const std::vector<std::string>& cells, const std::string& title, bool isHeader,
                            std::uint8_t headerFlags, int icon) {
  if (!columnsKnown_) FirstRow();
  auto rec = std::make_unique<TListViewItemRec>();
  rec->ListView = list_;
  rec->Cells = cells;
  rec->Title = title;
  rec->IsHeader = isHeader;
  rec->HeaderFlags = headerFlags;
  rec->Icon = icon;
  std::string joined;
  for (const std::string& c : cells) joined += c;
  // A non-header row whose cells trim to nothing counts as a blank separator and resets the
  // nesting.
  rec->IsBlank = !isHeader && TrimText(joined).empty();
  if (isHeader) ++level_;
  if (rec->IsBlank) level_ = 0;
  if (!rec->IsBlank && level_ >= 2) {
    if (rec->Cells.empty()) rec->Cells.emplace_back();
    rec->Cells[0] = indentText_ + rec->Cells[0];
    rec->Indent = 1;
  }
  // Previous is the preceding row, or null after a blank row; Toggle uses null to place the sign
  // without an indent.
  rec->Previous = lastParent_;
  lastParent_ = rec->IsBlank ? nullptr : rec.get();
  rows_.push_back(std::move(rec));
  // The item goes after every item currently in the list.
  InsertItem(static_cast<int>(User32().SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0)), *rows_.back());
}

TListViewItemRec* TListViewItems::RecordOfItem(int item) const {
  LVITEMA i{};
  i.mask = LVIF_PARAM;
  i.iItem = item;
  // Returns null when the list has no such item.
  if (!User32().SendMessageA(list_, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&i))) return nullptr;
  return reinterpret_cast<TListViewItemRec*>(i.lParam);
}

bool TListViewItems::Toggle(int item, POINT point, bool signOnly) {
  TListViewItemRec* rec = RecordOfItem(item);
  if (rec == nullptr || !rec->IsHeader) return false;
  RECT r{};
  // LVM_GETITEMRECT reads the rectangle kind from left.
  r.left = LVIR_BOUNDS;
  User32().SendMessageA(list_, LVM_GETITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&r));
  const int x = point.x - r.left, y = point.y - r.top;
  // The sign sits one indent step in, unless the header follows a blank row or starts the list.
  const int s = rec->Previous == nullptr ? 0 : indentStep_;
  if (signOnly && !(x >= s + 2 && x <= s + 12 && y >= 2 && y <= 12)) return false;
  rec->Expanded = !rec->Expanded;
  User32().SendMessageA(list_, WM_SETREDRAW, FALSE, 0);
  std::size_t at = 0;
  while (at < rows_.size() && rows_[at].get() != rec) ++at;
  int position = item + 1;
  // Visible rows after the header occupy consecutive items from item+1, so position follows the
  // list index. When expanding, hidden rows are inserted at position. When collapsing, each
  // deletion at position pulls the next item into that place. Expanding stops at a nested
  // collapsed header so its rows stay hidden.
  for (std::size_t i = at + 1; i < rows_.size() && !rows_[i]->IsBlank; ++i) {
    TListViewItemRec& next = *rows_[i];
    const bool wasVisible = next.Visible;
    next.Visible = rec->Expanded;
    if (next.Visible) {
      if (!wasVisible) InsertItem(position, next);
      ++position;
      // A collapsed header keeps its rows hidden.
      if (next.IsHeader && !next.Expanded) break;
    } else if (wasVisible) {
      User32().SendMessageA(list_, LVM_DELETEITEM, static_cast<WPARAM>(position), 0);
    }
  }
  User32().SendMessageA(list_, WM_SETREDRAW, TRUE, 0);
  User32().SendMessageA(list_, LVM_REDRAWITEMS, static_cast<WPARAM>(item), static_cast<LPARAM>(item));
  User32().InvalidateRect(list_, nullptr, TRUE);
  return true;
}

bool TListViewItems::DrawRow(const DRAWITEMSTRUCT& d) {
  // On the first call, the list's font, pen and brush are copied into dc_.
  if (!drawInitialised_) {
    drawInitialised_ = true;
    Gdi32().SelectObject(dc_, Gdi32().GetCurrentObject(d.hDC, OBJ_FONT));
    Gdi32().SelectObject(dc_, Gdi32().GetCurrentObject(d.hDC, OBJ_PEN));
    Gdi32().SelectObject(dc_, Gdi32().GetCurrentObject(d.hDC, OBJ_BRUSH));
  }
  // Drawing goes to the context the system passes: it is clipped to the update.
  HDC dc = d.hDC;
  Gdi32().SetBkMode(dc, TRANSPARENT);
  // itemData is the record address stored by InsertItem.
  const auto* rec = reinterpret_cast<const TListViewItemRec*>(d.itemData);
  if (rec == nullptr) return true;
  const bool selected = (d.itemState & ODS_SELECTED) != 0;
  RECT item = d.rcItem;
  int x0 = item.left;
  const int indent = indentStep_ * rec->Indent;
  RECT fill = item;
  fill.left = x0 + 2 + indent;
  User32().FillRect(dc, &fill, selected ? selected_ : unselected_);
  const COLORREF oldColour = Gdi32().GetTextColor(dc);
  if (rec->IsHeader) {
    // HeaderFlags 1 draws the title navy and 3 dark red; any other value draws it grey, and 0 also
    // shifts the header one indent step right.
    COLORREF colour = RGB(96, 96, 96);
    if (rec->HeaderFlags == 1) colour = RGB(0, 0, 128);
    if (rec->HeaderFlags == 3) colour = RGB(128, 0, 0);
    if (rec->HeaderFlags == 0) x0 += indentStep_;
    Gdi32().SetTextColor(dc, colour);
    RECT line{x0 + 2, item.bottom - 2, item.right, item.bottom};
    User32().FillRect(dc, &line, underline_);
    // The title starts 15 px in, leaving room for the sign drawn at x0+1.
    RECT text{x0 + 15, item.top, item.right, item.bottom - 1};
    HGDIOBJ old = Gdi32().SelectObject(dc, bold_ != nullptr ? static_cast<HGDIOBJ>(bold_) : Gdi32().GetCurrentObject(dc, OBJ_FONT));
    User32().DrawTextA(dc, rec->Title.c_str(), static_cast<int>(rec->Title.size()), &text,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    Gdi32().SelectObject(dc, old);
    DrawTransparentBitmap(dc, bitmaps_[rec->Expanded ? kMinus : kPlus], x0 + 1, item.top + 1);
  } else {
    // Icon values outside 0–3 draw no icon.
    if (rec->Icon >= 0 && rec->Icon < 4) DrawTransparentBitmap(dc, bitmaps_[rec->Icon], x0 + indent + 2, item.top);
    Gdi32().SetTextColor(dc, RGB(0, 0, 0));
    int x = x0;
    for (std::size_t i = 0; i < rec->Cells.size() && i < alignments_.size(); ++i) {
      const int width =
          static_cast<int>(User32().SendMessageA(list_, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0));
      // Each cell spans its column: cell 0 starts 20 px in to clear the icon, the others 6 px.
      // With widths 100 and 80 and x0 = 0, cell 0 spans 20–98 and cell 1 spans 106–174.
      RECT cell{x + (i == 0 ? 20 : 6), item.top, 0, item.bottom};
      x += width;
      cell.right = x - 6 + (i == 0 ? 4 : 0);
      std::string text = rec->Cells[i];
      // The spaces that AddRow prefixed are passed through TrimText here, and the indent is
      // applied in pixels instead.
      if (i == 0 && rec->Indent != 0) text = TrimText(text);
      if (i == 0) cell.left += indent;
      User32().DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &cell,
                static_cast<UINT>(alignments_[i]) | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    if (!rec->IsBlank) {
      RECT line{x0 + indent + 2, item.bottom - 1, item.right, item.bottom};
      User32().FillRect(dc, &line, separator_);
    }
  }
  Gdi32().SetTextColor(dc, oldColour);
  if ((d.itemState & ODS_FOCUS) != 0) {
    RECT frame = item;
    frame.left = x0 + indent + 2;
    // The darker frame shows only when the row is selected and the list itself has keyboard focus.
    User32().FrameRect(dc, &frame, selected && User32().GetFocus() == list_ ? focusSelected_ : focusOther_);
  }
  return true;
}

}  // namespace cv
