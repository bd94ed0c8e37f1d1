// The arithmetic of the exception dialogs, over sizes the caller measured: what the
// detailed dialog offers, its band, its pages, the collapsed and expanded window,
// the button row. Portable: the Win32 side measures texts and moves windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// ---------------------------------------------------------------- the classic dialog

// The classic dialog's parts, from the texts the caller measured in their fonts (at
// the width PartWidth gives, where a text may wrap). Pixels of the design at 96 dots
// per inch are scaled to Dpi.
struct TClassicInput {
  int Dpi = 96;
  int FrameWidth = 3, FrameHeight = 3, CaptionHeight = 18;
  int ScreenWidth = 1024, ScreenHeight = 768;
  int HeaderHeight = 0;           // text 26 in the bold font, wrapped at HeaderWidth
  int MessageHeight = 0;          // the exception message
  bool ShowTerminate = false;
  int TerminateHeight = 0;        // the check box's text (at least one box high)
  bool OfferSend = false;
  int TellUsHeight = 0;           // text 29, bold
  int SendTextHeight = 0;         // text 30
  bool ShowDetailsLink = false;
  int DetailsTextWidth = 0;       // text 31 trimmed and a space, on one line
  int DetailsTextHeight = 0;      // the same, wrapped at the part width
  int LinkWidth = 0, LinkHeight = 0;  // "click here." in the underlined font
  bool AskReproduce = false;
  int ReproduceLabelHeight = 0;   // text 33
  int ReproduceEditHeight = 0;    // four lines of the fixed font and 8 borders
  int EmailLabelWidth = 0, EmailLabelHeight = 0;  // text 34 and a space
  int EmailEditHeight = 0;
  bool ShowCustom = false;
  int CustomWidth = 0, SendWidth = 0, DontSendWidth = 0, ButtonHeight = 23;
};

struct TClassicLayout {
  TRect Window;          // outer, centred on the screen
  TRect Band;            // the white band with its black frame (client coordinates)
  TRect Picture;         // the error picture, 32 × 32
  TRect Header;          // 102
  TRect Message;         // 103
  TRect Terminate;       // 104
  TRect TellUs, SendText;                 // 105, 106
  TRect DetailsText, Link;                // 107 and the painted link
  TRect ReproduceLabel, ReproduceEdit;    // 108, 109
  TRect EmailLabel, EmailEdit;            // 110, 111
  TRect Custom, Send, DontSend;           // 1002, 1000, 1001
};

// The part width (397) and the header width (356) at dpi.
int ClassicPartWidth(int dpi);
int ClassicHeaderWidth(int dpi);
TClassicLayout LayoutClassicDialog(const TClassicInput& in);

// A classic button: its text's width without "&" plus 4 border widths and 16, at
// least 75; one text line plus 4 border widths and 6 high.
int ClassicButtonWidth(int textWidth, int borderWidth, int dpi);
int ClassicButtonHeight(int lineHeight, int borderHeight, int dpi);

// What the classic dialog makes of the e-mail field: nothing typed, an address (it
// holds both "@" and "."), or a text that is refused and keeps the dialog open.
enum class TEmailCheck { Empty, Valid, Invalid };
TEmailCheck CheckUserEmail(std::string_view trimmed);

// ---------------------------------------------------------------- the reproduce request

struct TRequestInput {
  int Dpi = 96;
  int WindowWidth = 0, WindowHeight = 0;  // outer, as the template made it
  int LabelHeight = 0;                    // text 124 wrapped at the inner width
};
struct TRequestLayout {
  int InnerWidth = 0;
  int WindowHeight = 0;  // grown by the label's height beyond one line of 10 pixels
  TRect Label, Edit, Ok;
};
// The inner width is the window's width less 27 (what the label may take).
int RequestInnerWidth(int windowWidth, int dpi);
TRequestLayout LayoutRequestDialog(const TRequestInput& in);

// ---------------------------------------------------------------- the flat look

struct TRgb {
  std::uint8_t R = 0, G = 0, B = 0;
  friend bool operator==(const TRgb&, const TRgb&) = default;
};
// The colours of the painted caption bar from its edge inwards: the start colour
// (active or not), then captionHeight / 5 times darkened by 4 % (each component
// times 0.96, rounded); each shade fills the bar shrunk by 2 more pixels at top and
// bottom.
std::vector<TRgb> FlatCaptionShades(int captionHeight, bool active);

}  // namespace cv
