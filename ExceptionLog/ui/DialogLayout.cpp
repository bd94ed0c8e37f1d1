/*
 * Computes the dialogs' decisions and geometry as plain numbers, with no window calls. It settles
 * what to offer, which detail pages exist, and where each control of the collapsed, detailed,
 * classic and request dialogs sits. Every length is given at 96 dpi and passed through ScaleToDpi,
 * so the same functions serve any screen. Callers measure texts and system frames first and pass
 * them in. The band from BandHeight is added by ExpandedPlacement and left room for by
 * CollapsedLayout and LayoutButtonRow below the button row.
 */
#include "ExceptionLog/ui/DialogLayout.h"

#include <algorithm>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/options/ModuleOptions.h"

namespace cv {

namespace {
// Tests bit number bit, counted from 0 at the lowest.
bool Bit(unsigned value, unsigned bit) { return ((value >> bit) & 1u) != 0; }
}  // namespace

TDialogOffer DecideOffer(const TDialogFacts& f) {
  TDialogOffer offer;
  // Sending is offered only with an email or web send mode, for a report that is not a duplicate,
  // and with the option bit set. The screenshot box also needs the send box.
  offer.Send = (f.EmailSendMode != 0 || f.WebSendMode != 0) && !f.Duplicate &&
               Bit(f.DialogOptions, DialogOption::OfferSend);
  offer.Screenshot = offer.Send && Bit(f.SendOptions, SendOption::Screenshot) &&
                     Bit(f.DialogOptions, DialogOption::OfferScreenshot);
  offer.Copy = Bit(f.DialogOptions, DialogOption::OfferCopy);
  // A support URL made only of blanks counts as none.
  offer.SupportLink = !TrimText(f.SupportUrl).empty();
  return offer;
}

// Terminate is offered only once more errors than TerminateAfterErrors have occurred; with 3
// allowed, it comes on the 4th.
bool OfferTerminate(const TDialogFacts& f) { return f.TerminateAction != 0 && f.ErrorCount > f.TerminateAfterErrors; }

int ScaleToDpi(int pixels, int dpi) {
  if (dpi <= 0) dpi = 96;
  // Rounded to the nearest pixel, halves away from zero; unchanged at 96.
  const long long scaled = static_cast<long long>(pixels) * dpi;
  // Adding or subtracting half of 96 before the integer division rounds the result. For example,
  // 75 at 120 dpi is 9000, giving 9048 / 96 = 94 (93.75), while 1 at 48 dpi gives 1 and -1 gives
  // -1. The 64-bit product keeps large inputs from overflowing.
  return static_cast<int>(scaled >= 0 ? (scaled + 48) / 96 : (scaled - 48) / 96);
}

int BandHeight(const TDialogOffer& o, int dpi) {
  int band = 0;
  // The band has two rows (34 px) when a send-and-screenshot or copy-and-link pair is shown, one
  // row (20 px) for any single item, and none otherwise.
  if ((o.Send && o.Screenshot) || (o.Copy && o.SupportLink))
    band = 34;
  else if (o.Send || o.Screenshot || o.Copy || o.SupportLink)
    band = 20;
  return ScaleToDpi(band, dpi);
}

std::vector<int> DetailPages(std::uint8_t logOptions) {
  // The order here is the tab order. General and Call stack always come first, and the other pages
  // follow in pairs by log option bits.
  std::vector<int> pages{dpGeneral, dpCallStack};
  if (Bit(logOptions, LogOption::ModulesAndProcesses)) {
    pages.push_back(dpModules);
    pages.push_back(dpProcesses);
  }
  if (Bit(logOptions, LogOption::AssemblerAndCpu)) {
    pages.push_back(dpAssembler);
    pages.push_back(dpCpu);
  }
  return pages;
}

int StartTab(std::uint8_t detailsStartPage, std::uint8_t logOptions) {
  const std::vector<int> pages = DetailPages(logOptions);
  const auto at = std::find(pages.begin(), pages.end(), static_cast<int>(detailsStartPage));
  // A start page that is not among the shown pages falls back to the first tab.
  return at == pages.end() ? 0 : static_cast<int>(at - pages.begin());
}

TRect ExpandedPlacement(int width, int height, int left, int top, bool centred, int band, int screenWidth,
                        int screenHeight) {
  TRect r;
  r.Width = std::max(width, 1);
  // The band is added below the saved height, and sizes under 1 become 1.
  r.Height = std::max(height, 1) + band;
  if (centred) {
    r.Left = (screenWidth - r.Width) / 2;
    r.Top = (screenHeight - r.Height) / 2;
  } else {
    r.Left = left;
    r.Top = top;
  }
  // On the screen: the right and bottom edges inside it, then no negative coordinate
  // (a window wider than the screen starts at 0).
  r.Left = std::max(std::min(r.Left, screenWidth - r.Width), 0);
  r.Top = std::max(std::min(r.Top, screenHeight - r.Height), 0);
  return r;
}

int CollapsedTextLimit(const TCollapsedInput& in) {
  // The widest text a 640-px window can hold once both frames and the 58-px margin are taken off.
  return ScaleToDpi(640, in.Dpi) - (2 * in.FrameWidth + ScaleToDpi(58, in.Dpi));
}

TCollapsedLayout CollapsedLayout(const TCollapsedInput& in) {
  TCollapsedLayout out;
  // The widest line plus 16 px, at most the limit and never negative.
  out.TextWidth = std::max(std::min(in.WidestLine + ScaleToDpi(16, in.Dpi), CollapsedTextLimit(in)), 0);
  TRect& w = out.Window;
  // At least 340 px wide, however short the text.
  w.Width = std::max(out.TextWidth + 2 * in.FrameWidth + ScaleToDpi(58, in.Dpi), ScaleToDpi(340, in.Dpi));
  // The band sits below the button row: without it in the height it would cover the
  // message.
  w.Height = std::max(in.TextHeight - ScaleToDpi(39, in.Dpi), 0) + 2 * in.FrameHeight + in.CaptionHeight +
             ScaleToDpi(86, in.Dpi) + in.Band;
  // Text taller than 39 px grows the window by the difference; 100 px of text at 96 dpi adds 61.
  // The window is centred but never starts above or to the left of the screen.
  w.Left = std::max((in.ScreenWidth - w.Width) / 2, 0);
  w.Top = std::max((in.ScreenHeight - w.Height) / 2, 0);
  return out;
}

TButtonRow LayoutButtonRow(const TButtonRowInput& in) {
  const auto s = [&in](int px) { return ScaleToDpi(px, in.Dpi); };
  TButtonRow r;
  // The button row sits 32 px above the client's bottom, or above the band when there is one.
  r.RowTop = in.ClientHeight - s(32) - in.Band;
  const int bw = in.ButtonWidth, bh = in.ButtonHeight;
  int x = s(5);
  if (in.ShowTerminate) {
    r.Terminate = TRect{x, r.RowTop, bw, bh};
    // Buttons are placed from the left: Terminate first, then Custom 13 px after it.
    x += bw + s(13);
  }
  if (in.ShowCustom) r.Custom = TRect{x, r.RowTop, bw, bh};
  int okLeft = (in.ClientWidth - bw) / 2;
  // OK is centred unless that would overlap Custom; it then moves to 5 px right of Custom.
  if (in.ShowCustom && okLeft < r.Custom.Left + bw + s(5)) okLeft = r.Custom.Left + bw + s(5);
  r.Ok = TRect{okLeft, r.RowTop, bw, bh};
  if (in.ShowDetails) r.Details = TRect{in.ClientWidth - s(5) - bw, r.RowTop, bw, bh};
  const int half = in.ClientWidth / 2;
  const int boxHeight = s(16);
  r.SendBox = TRect{s(4), r.RowTop + s(34), half - s(4), boxHeight};
  r.CopyBox = TRect{half, r.RowTop + s(34), half - s(8), boxHeight};
  r.ScreenshotBox = TRect{s(23), r.RowTop + s(50), half - s(23), boxHeight};
  // The link goes under the copy box when that box is offered, and in its place otherwise.
  r.LinkTop = r.RowTop + s(34) + (in.OfferCopy ? s(16) : 0);
  r.Message = TRect{s(48), s(8), std::max(in.ClientWidth - s(48) - s(8), 0), s(42)};
  // The tabs fill from 52 px down to 6 px above the button row, never with a negative height.
  r.Tabs = TRect{s(4), s(52), std::max(in.ClientWidth - s(8), 0), std::max(r.RowTop - s(6) - s(52), 0)};
  return r;
}

int ButtonWidth(const std::vector<int>& measuredWidths) {
  // 75 px is the floor, and the widths are taken as measured, without scaling here.
  int width = 75;
  for (int w : measuredWidths) width = std::max(width, w);
  return width;
}

bool SendProgressWanted(std::uint16_t sendOptions, std::uint8_t emailSendMode, std::uint8_t webSendMode,
                        bool desktopApplication) {
  // All three are needed: bit 0 of the send options, a send mode, and a desktop application.
  return (sendOptions & 1u) != 0 && (emailSendMode != 0 || webSendMode != 0) && desktopApplication;
}

int ClassicPartWidth(int dpi) { return ScaleToDpi(397, dpi); }
int ClassicHeaderWidth(int dpi) { return ScaleToDpi(356, dpi); }

TClassicLayout LayoutClassicDialog(const TClassicInput& in) {
  const auto s = [&in](int px) { return ScaleToDpi(px, in.Dpi); };
  TClassicLayout r;
  const int part = s(397), left = s(8);
  const int windowWidth = s(419);
  const int clientWidth = windowWidth - 2 * in.FrameWidth;
  // The 413-px band is centred in the client area, and starts at 0 when the client is narrower.
  r.Band = TRect{std::max((clientWidth - s(413)) / 2, 0), 0, s(413), s(51)};
  r.Picture = TRect{r.Band.Left + s(372), s(9), s(32), s(32)};
  // The header is at most 2 px shorter than the band and is centred in it vertically.
  const int header = std::min(in.HeaderHeight, r.Band.Height - 2);
  r.Header = TRect{r.Band.Left + s(8), (r.Band.Height - header) / 2, s(356), header};

  // A message taller than the screen leaves room: the buttons must stay reachable
  // (the detailed dialog's General page shows the whole message).
  int messageHeight = in.MessageHeight;
  // contentBelowMessage repeats the stacking below step by step. The two must change together, or
  // the shrink will not match the layout.
  const auto contentBelowMessage = [&](int messageH) {
    int y = s(59) + messageH;
    if (in.ShowTerminate) y += s(10) + in.TerminateHeight;
    if (in.OfferSend) y += s(10) + in.TellUsHeight + s(2) + in.SendTextHeight;
    if (in.ShowDetailsLink)
      y += s(12) + (in.DetailsTextWidth + in.LinkWidth <= part ? std::max(in.DetailsTextHeight, in.LinkHeight)
                                                               : in.DetailsTextHeight + in.LinkHeight);
    if (in.AskReproduce) y += s(12) + in.ReproduceLabelHeight + s(2) + in.ReproduceEditHeight;
    if (in.OfferSend) y += s(12) + std::max(in.EmailLabelHeight, in.EmailEditHeight);
    return y + s(12) + in.ButtonHeight + s(8);
  };
  const int chrome = 2 * in.FrameHeight + in.CaptionHeight;
  const int excess = contentBelowMessage(messageHeight) + chrome - in.ScreenHeight;
  // The message loses exactly the overflow but never becomes shorter than 39 px, and one already
  // shorter is left as it is. For example, 800 px with 200 px too much becomes 600.
  if (excess > 0) messageHeight = std::max(messageHeight - excess, std::min(messageHeight, s(39)));

  int y = s(59);
  r.Message = TRect{left, y, part, messageHeight};
  y += messageHeight;
  if (in.ShowTerminate) {
    y += s(10);
    r.Terminate = TRect{left, y, part, in.TerminateHeight};
    y += in.TerminateHeight;
  }
  if (in.OfferSend) {
    y += s(10);
    r.TellUs = TRect{left, y, part, in.TellUsHeight};
    y += in.TellUsHeight + s(2);
    r.SendText = TRect{left, y, part, in.SendTextHeight};
    y += in.SendTextHeight;
  }
  if (in.ShowDetailsLink) {
    y += s(12);
    // Text and link share a line when together they fit the 397-px part.
    if (in.DetailsTextWidth + in.LinkWidth <= part) {
      // The link follows the text on its line.
      const int line = std::max(in.DetailsTextHeight, in.LinkHeight);
      r.DetailsText = TRect{left, y, in.DetailsTextWidth, in.DetailsTextHeight};
      r.Link = TRect{left + in.DetailsTextWidth, y, in.LinkWidth, in.LinkHeight};
      y += line;
    } else {
      // A text as wide as the part: the link starts the next line.
      r.DetailsText = TRect{left, y, part, in.DetailsTextHeight};
      y += in.DetailsTextHeight;
      r.Link = TRect{left, y, in.LinkWidth, in.LinkHeight};
      y += in.LinkHeight;
    }
  }
  if (in.AskReproduce) {
    y += s(12);
    r.ReproduceLabel = TRect{left, y, part, in.ReproduceLabelHeight};
    y += in.ReproduceLabelHeight + s(2);
    r.ReproduceEdit = TRect{left, y, part, in.ReproduceEditHeight};
    y += in.ReproduceEditHeight;
  }
  if (in.OfferSend) {
    y += s(12);
    const int row = std::max(in.EmailLabelHeight, in.EmailEditHeight);
    // The label takes at most half the part and the edit gets the rest, both centred in the row.
    const int labelWidth = std::min(in.EmailLabelWidth, part / 2);
    r.EmailLabel = TRect{left, y + (row - in.EmailLabelHeight) / 2, labelWidth, in.EmailLabelHeight};
    r.EmailEdit = TRect{left + labelWidth, y + (row - in.EmailEditHeight) / 2, part - labelWidth, in.EmailEditHeight};
    y += row;
  }
  y += s(12);
  const int right = left + part;
  // Don't Send sits at the right edge, Send 6 px to its left, and Custom at the left edge.
  r.DontSend = TRect{right - in.DontSendWidth, y, in.DontSendWidth, in.ButtonHeight};
  r.Send = TRect{r.DontSend.Left - s(6) - in.SendWidth, y, in.SendWidth, in.ButtonHeight};
  r.Custom = TRect{left, y, in.CustomWidth, in.ButtonHeight};
  y += in.ButtonHeight + s(8);

  r.Window.Width = windowWidth;
  // The window height is the content's bottom plus the frames and caption.
  r.Window.Height = y + chrome;
  r.Window.Left = std::max((in.ScreenWidth - r.Window.Width) / 2, 0);
  r.Window.Top = std::max((in.ScreenHeight - r.Window.Height) / 2, 0);
  return r;
}

int ClassicButtonWidth(int textWidth, int borderWidth, int dpi) {
  // At least 75 px; the text gets four borders and 16 px of padding.
  return std::max(textWidth + 4 * borderWidth + ScaleToDpi(16, dpi), ScaleToDpi(75, dpi));
}

int ClassicButtonHeight(int lineHeight, int borderHeight, int dpi) {
  return lineHeight + 4 * borderHeight + ScaleToDpi(6, dpi);
}

TEmailCheck CheckUserEmail(std::string_view trimmed) {
  if (trimmed.empty()) return TEmailCheck::Empty;
  // Only the presence of an '@' and a '.' anywhere is checked, so "a.b@c" passes and "me@home"
  // does not.
  const bool at = trimmed.find('@') != std::string_view::npos, dot = trimmed.find('.') != std::string_view::npos;
  return at && dot ? TEmailCheck::Valid : TEmailCheck::Invalid;
}

int RequestInnerWidth(int windowWidth, int dpi) { return windowWidth - ScaleToDpi(27, dpi); }

TRequestLayout LayoutRequestDialog(const TRequestInput& in) {
  const auto s = [&in](int px) { return ScaleToDpi(px, in.Dpi); };
  TRequestLayout r;
  r.InnerWidth = RequestInnerWidth(in.WindowWidth, in.Dpi);
  // A label taller than 10 px grows the window by the excess.
  r.WindowHeight = in.WindowHeight + std::max(in.LabelHeight - s(10), 0);
  r.Label = TRect{s(10), s(10), r.InnerWidth, in.LabelHeight};
  const int editTop = r.Label.Top + in.LabelHeight + s(4);
  const int editBottom = r.WindowHeight - s(83);
  // The edit reaches to 83 px above the window's bottom but is at least 20 px tall.
  r.Edit = TRect{s(10), editTop, r.InnerWidth, std::max(editBottom - editTop, s(20))};
  r.Ok = TRect{r.InnerWidth - s(65), r.Edit.Top + r.Edit.Height + s(6), s(75), s(23)};
  return r;
}

std::vector<TRgb> FlatCaptionShades(int captionHeight, bool active) {
  std::vector<TRgb> shades;
  // Each step darkens by 4%, rounded: 130 becomes (130 × 96 + 50) / 100 = 125.
  TRgb c = active ? TRgb{130, 154, 194} : TRgb{151, 151, 151};
  shades.push_back(c);
  const auto darker = [](std::uint8_t v) { return static_cast<std::uint8_t>((v * 96 + 50) / 100); };
  // One shade plus one more for every 5 px of height; a 20-px caption gets 5, which
  // TFlatCaption::Paint insets 2 px apart.
  for (int i = 0; i < captionHeight / 5; ++i) {
    c = TRgb{darker(c.R), darker(c.G), darker(c.B)};
    shades.push_back(c);
  }
  return shades;
}

}  // namespace cv
