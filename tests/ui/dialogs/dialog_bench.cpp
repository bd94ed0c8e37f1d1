// Not a test: what the detailed dialog's pages cost to fill, against baselines
// measured in the same run, in real windows on the display.
//   General page: a 1 MB report as coloured rich text in the rich edit 1.0, against
//   the same text streamed plain into the same control and set into a plain edit.
//   List pages: 1,000 and 10,000 rows through TListViewItems, against a standard
//   report list view filled item by item, both with redrawing off; and 200 rows of
//   ours with redrawing on against off.
// Usage: dialog_bench.exe [lists]   (lists: the list figures only)
#include <windows.h>

#include <commctrl.h>
#include <richedit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExceptionLog/ui/ListViewItems.h"
#include "ExceptionLog/ui/RichText.h"
#include "runtime/ModalDialog.h"

namespace {

// Returns the seconds passed on the steady clock since start.
double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every control is a visible, bordered 700 by 400 child at the frame's corner, so each fill paints
// the same area.
HWND Child(HWND parent, const char* cls, DWORD style) {
  return CreateWindowExA(0, cls, "", WS_CHILD | WS_VISIBLE | WS_BORDER | style, 0, 0, 700, 400, parent, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
}

// PeekMessage with PM_REMOVE returns at once on an empty queue, so this drains what is queued and
// never waits.
void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  // Whatever painting the fill left is part of its cost.
}

// A read cursor over a string that EM_STREAMIN pulls from. Text must stay alive until the
// streaming ends.
struct TStream {
  const std::string* Text;
  std::size_t At;
};
// Copies at most wanted bytes from At onward and moves At past them. At the end it gives 0 bytes
// and returns 0, which ends the stream.
DWORD CALLBACK Read(DWORD_PTR cookie, LPBYTE buffer, LONG wanted, LONG* given) {
  auto* s = reinterpret_cast<TStream*>(cookie);
  const std::size_t n = std::min<std::size_t>(s->Text->size() - s->At, static_cast<std::size_t>(wanted));
  std::memcpy(buffer, s->Text->data() + s->At, n);
  s->At += n;
  *given = static_cast<LONG>(n);
  return 0;
}

// An owner-drawn list view sends WM_DRAWITEM to its parent. The frame hands it to the
// TListViewItems whose address FillOurs stored in GWLP_USERDATA; with 0 stored, the message goes
// to DefWindowProc.
LRESULT CALLBACK FrameProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DRAWITEM) {
    auto* items = reinterpret_cast<cv::TListViewItems*>(GetWindowLongPtrA(w, GWLP_USERDATA));
    if (items != nullptr) return items->DrawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
  }
  return DefWindowProcA(w, m, wp, lp);
}

// Six cells per row. The address steps by 16 from 0x401000, so row 2 gives "00401020", and the
// last cell cycles through 200..249 with "[3]", so row 51 gives "201[3]".
std::vector<std::string> RowCells(int i) {
  char address[16];
  std::snprintf(address, sizeof address, "%08X", 0x401000 + i * 16);
  return {address, "Kalo.exe", "PaperList.cpp", "TPaperList", "ReadNames", std::to_string(200 + i % 50) + "[3]"};
}

double FillOurs(HWND frame, int rows, bool redrawOff) {
  HWND list = Child(frame, WC_LISTVIEWA, LVS_REPORT | LVS_OWNERDRAWFIXED);
  DialogListView view(list);
  for (int c = 0; c < 6; ++c) view.AddColumn("Column", 90, LVCFMT_LEFT);
  // Timing starts after the columns are added, as in FillStandard, so column setup is not counted
  // in either figure.
  const auto start = std::chrono::steady_clock::now();
  {
    cv::TListViewItems items(list);
    // The frame must know items before the first row is added, because drawing can happen during
    // the fill. The pointer is cleared before items leaves its block, so FrameProc never reaches a
    // destroyed object.
    SetWindowLongPtrA(frame, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&items));
    if (redrawOff) view.SetRedraw(false);
    for (int i = 0; i < rows; ++i) {
      // A header row goes before every hundredth row, so 1,000 rows add 10 headers that the
      // standard list does not have.
      if (i % 100 == 0) items.AddRow({}, "Exception Thread: ID=1; Priority=0", true, 3, -1);
      items.AddRow(RowCells(i), "", false, 0, 3);
      // With redrawing on, each new row is painted at once, and that cost is what the 200-row
      // comparison measures.
      if (!redrawOff) UpdateWindow(list);
    }
    if (redrawOff) view.SetRedraw(true);
    UpdateWindow(list);
    Pump();
    SetWindowLongPtrA(frame, GWLP_USERDATA, 0);
    DestroyWindow(list);
  }
  // This figure also covers DestroyWindow and the items' destructor, while FillStandard reads its
  // time before destroying its list.
  return Seconds(start);
}

// A plain report list view without owner drawing: each row is inserted with LVM_INSERTITEMA, and
// its other five cells are set with LVM_SETITEMTEXTA.
double FillStandard(HWND frame, int rows) {
  HWND list = Child(frame, WC_LISTVIEWA, LVS_REPORT);
  DialogListView view(list);
  for (int c = 0; c < 6; ++c) view.AddColumn("Column", 90, LVCFMT_LEFT);
  const auto start = std::chrono::steady_clock::now();
  view.SetRedraw(false);
  for (int i = 0; i < rows; ++i) {
    std::vector<std::string> cells = RowCells(i);
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = i;
    item.pszText = cells[0].data();
    // The subitems go to the index the insert returned.
    const int at = static_cast<int>(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    for (int c = 1; c < 6; ++c) {
      LVITEMA sub{};
      sub.iSubItem = c;
      sub.pszText = cells[static_cast<std::size_t>(c)].data();
      SendMessageA(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&sub));
    }
  }
  view.SetRedraw(true);
  UpdateWindow(list);
  Pump();
  const double t = Seconds(start);
  DestroyWindow(list);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const bool listsOnly = argc > 1 && std::string(argv[1]) == "lists";
  // RICHED32.DLL registers the "RICHEDIT" class, the rich edit 1.0 created below.
  LoadLibraryA("RICHED32.DLL");
  // Needed before a WC_LISTVIEWA window can be created.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSA wc{};
  wc.lpfnWndProc = &FrameProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "DialogBenchFrame";
  // A system colour brush is given as the colour index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  RegisterClassA(&wc);
  HWND frame = CreateWindowExA(0, wc.lpszClassName, "dialog_bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 720, 440,
                               nullptr, nullptr, wc.hInstance, nullptr);

  if (!listsOnly) {
  // A 1 MB report: general lines, as the General page shows them.
  std::string report = "Corvane 6.0.4\r\n\r\nException:\r\n----------\r\n";
  // Lines are added until the report reaches 1 MB, so the last line may take it a little past.
  for (int i = 0; report.size() < 1024 * 1024; ++i)
    report += "  2." + std::to_string(i) + " Message       : Access violation at address 00401A2C {x} \\ line\r\n";

  HWND rich = Child(frame, "RICHEDIT", ES_MULTILINE | ES_READONLY | WS_VSCROLL);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string rtf = cv::BuildPageRichText(cv::TRichPage::General, report, cv::TRichFont{});
  const double build = Seconds(t0);
  // The rich edit's default text limit is far below these sizes, so it is raised first; otherwise
  // the streamed text would be cut.
  SendMessageA(rich, EM_EXLIMITTEXT, 0, static_cast<LPARAM>(rtf.size() + 1));
  TStream s{&rtf, 0};
  EDITSTREAM es{reinterpret_cast<DWORD_PTR>(&s), 0, &Read};
  const auto t1 = std::chrono::steady_clock::now();
  SendMessageA(rich, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&es));
  UpdateWindow(rich);
  // Our figure includes building the rich text, which the plain baselines do not need.
  const double ours = Seconds(t1) + build;
  DestroyWindow(rich);

  rich = Child(frame, "RICHEDIT", ES_MULTILINE | ES_READONLY | WS_VSCROLL);
  SendMessageA(rich, EM_EXLIMITTEXT, 0, static_cast<LPARAM>(report.size() + 1));
  TStream p{&report, 0};
  EDITSTREAM ps{reinterpret_cast<DWORD_PTR>(&p), 0, &Read};
  const auto t2 = std::chrono::steady_clock::now();
  SendMessageA(rich, EM_STREAMIN, SF_TEXT, reinterpret_cast<LPARAM>(&ps));
  UpdateWindow(rich);
  const double plainStream = Seconds(t2);
  DestroyWindow(rich);

  HWND edit = Child(frame, "EDIT", ES_MULTILINE | ES_READONLY | WS_VSCROLL);
  // The plain edit takes its limit in wParam, while EM_EXLIMITTEXT takes it in lParam.
  SendMessageA(edit, EM_SETLIMITTEXT, report.size() + 1, 0);
  const auto t3 = std::chrono::steady_clock::now();
  SetWindowTextA(edit, report.c_str());
  UpdateWindow(edit);
  const double plainEdit = Seconds(t3);
  DestroyWindow(edit);

  std::printf("General page, %zu bytes of report (%zu bytes of rich text):\n", report.size(), rtf.size());
  std::printf("  coloured rich text      %8.3f s (building it %.3f s)\n", ours, build);
  // A ratio above 1 means the coloured page is slower than the baseline.
  std::printf("  plain text streamed     %8.3f s   ratio %.2f\n", plainStream, ours / plainStream);
  std::printf("  plain edit              %8.3f s   ratio %.2f\n", plainEdit, ours / plainEdit);
  }

  for (const int rows : {1000, 10000}) {
    const double mine = FillOurs(frame, rows, true);
    const double standard = FillStandard(frame, rows);
    std::printf("List of %d rows: TListViewItems, redrawing off %8.3f s; standard list view, redrawing off %8.3f s; ratio %.2f\n",
                rows, mine, standard, mine / standard);
  }
  // Only 200 rows here, since with redrawing on every row is painted as it is added.
  const double on = FillOurs(frame, 200, false), off = FillOurs(frame, 200, true);
  std::printf("List of 200 rows: redrawing on %8.3f s, off %8.3f s; ratio %.1f\n", on, off, on / off);
  DestroyWindow(frame);
  return 0;
}
