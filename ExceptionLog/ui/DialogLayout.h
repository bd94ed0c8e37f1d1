// The arithmetic of the exception dialogs, over sizes the caller measured: what the
// detailed dialog offers, its band, its pages, the collapsed and expanded window,
// the button row. Portable: the Win32 side measures texts and moves windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv {

// The option values the dialogs decide by.
struct TDialogFacts {
  std::uint8_t EmailSendMode = 0, WebSendMode = 0;
  bool Duplicate = false;
  std::uint16_t DialogOptions = 0x018F;
  std::uint16_t SendOptions = 0;
  std::uint8_t LogOptions = 0;
  std::string SupportUrl;
  std::uint8_t TerminateAction = 2;
  std::int32_t TerminateAfterErrors = 3;
  std::int32_t ErrorCount = 0;  // exceptions handled in the run, this one included
};

// What the detailed dialog offers below its buttons.
struct TDialogOffer {
  bool Send = false, Screenshot = false, Copy = false, SupportLink = false;
};

TDialogOffer DecideOffer(const TDialogFacts& facts);

// The terminate/restart button (and the classic dialog's check box) is offered.
bool OfferTerminate(const TDialogFacts& facts);

// Pixels of the design at 96 dots per inch, at dpi.
int ScaleToDpi(int pixels, int dpi);

// The band below the button row: 34 when (send and screenshot) or (copy and link)
// are offered, 20 when any one is, else 0; scaled to dpi.
int BandHeight(const TDialogOffer& offer, int dpi = 96);

// The detail pages: page numbers 0 General, 1 Call Stack, 2 Modules, 3 Processes,
// 4 Assembler, 5 CPU.
enum TDetailPage : int { dpGeneral = 0, dpCallStack, dpModules, dpProcesses, dpAssembler, dpCpu };

// The pages in tab order for LogOptions (bit 4 modules and processes, bit 5
// assembler and CPU).
std::vector<int> DetailPages(std::uint8_t logOptions);
// The tab that shows DetailsStartPage; 0 when its page is not present.
int StartTab(std::uint8_t detailsStartPage, std::uint8_t logOptions);

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// The expanded window from its stored place: width and height (height without the
// band), left and top (negative: centred on the screen, the band included), then
// kept on the screen with no negative coordinate; the band is added to the height.
TRect ExpandedPlacement(int width, int height, int left, int top, bool centred, int band, int screenWidth,
                        int screenHeight);

// The collapsed window, sized to its text. widestLine and textHeight are measured in
// the message font (wrapped at the width returned in TextWidth); frame and caption
// sizes are the system's.
struct TCollapsedInput {
  int WidestLine = 0;
  int TextHeight = 0;
  int FrameWidth = 0, FrameHeight = 0, CaptionHeight = 0;
  int ScreenWidth = 1024, ScreenHeight = 768;
  int Band = 0;
  int Dpi = 96;
};
struct TCollapsedLayout {
  int TextWidth = 0;  // the message control's width
  TRect Window;
};
// The text width the message may take before it wraps.
int CollapsedTextLimit(const TCollapsedInput& in);
TCollapsedLayout CollapsedLayout(const TCollapsedInput& in);

// The button row and the band in a client area of clientWidth × clientHeight.
struct TButtonRowInput {
  int ClientWidth = 0, ClientHeight = 0;
  int ButtonWidth = 75, ButtonHeight = 23;
  int Band = 0;
  bool ShowTerminate = false, ShowCustom = false, ShowDetails = true;
  bool OfferCopy = false;
  int Dpi = 96;
};
struct TButtonRow {
  int RowTop = 0;
  TRect Terminate, Custom, Ok, Details;
  TRect SendBox, CopyBox, ScreenshotBox;
  int LinkTop = 0;  // the support link's top, right-aligned
  TRect Message, Tabs;
};
TButtonRow LayoutButtonRow(const TButtonRowInput& in);

// The button width: the largest of 75 and the measured widths of the button texts
// (each measured with one extra "O").
int ButtonWidth(const std::vector<int>& measuredWidths);

// Whether a delivery shows the send-progress window: SendOptions bit 0, a send mode
// (e-mail or web) set, and a desktop application (not a console or web server).
bool SendProgressWanted(std::uint16_t sendOptions, std::uint8_t emailSendMode, std::uint8_t webSendMode,
                        bool desktopApplication);

}  // namespace cv
