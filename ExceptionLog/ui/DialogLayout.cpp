#include "ExceptionLog/ui/DialogLayout.h"

#include <algorithm>

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/ModuleOptions.h"

namespace cv {

namespace {
bool Bit(unsigned value, unsigned bit) { return ((value >> bit) & 1u) != 0; }
}  // namespace

TDialogOffer DecideOffer(const TDialogFacts& f) {
  TDialogOffer offer;
  offer.Send = (f.EmailSendMode != 0 || f.WebSendMode != 0) && !f.Duplicate &&
               Bit(f.DialogOptions, DialogOption::OfferSend);
  offer.Screenshot = offer.Send && Bit(f.SendOptions, SendOption::Screenshot) &&
                     Bit(f.DialogOptions, DialogOption::OfferScreenshot);
  offer.Copy = Bit(f.DialogOptions, DialogOption::OfferCopy);
  offer.SupportLink = !TrimText(f.SupportUrl).empty();
  return offer;
}

bool OfferTerminate(const TDialogFacts& f) { return f.TerminateAction != 0 && f.ErrorCount > f.TerminateAfterErrors; }

int ScaleToDpi(int pixels, int dpi) {
  if (dpi <= 0) dpi = 96;
  // Rounded to the nearest pixel, halves away from zero; unchanged at 96.
  const long long scaled = static_cast<long long>(pixels) * dpi;
  return static_cast<int>(scaled >= 0 ? (scaled + 48) / 96 : (scaled - 48) / 96);
}

int BandHeight(const TDialogOffer& o, int dpi) {
  int band = 0;
  if ((o.Send && o.Screenshot) || (o.Copy && o.SupportLink))
    band = 34;
  else if (o.Send || o.Screenshot || o.Copy || o.SupportLink)
    band = 20;
  return ScaleToDpi(band, dpi);
}

std::vector<int> DetailPages(std::uint8_t logOptions) {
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
  return at == pages.end() ? 0 : static_cast<int>(at - pages.begin());
}

TRect ExpandedPlacement(int width, int height, int left, int top, bool centred, int band, int screenWidth,
                        int screenHeight) {
  TRect r;
  r.Width = std::max(width, 1);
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
  return ScaleToDpi(640, in.Dpi) - (2 * in.FrameWidth + ScaleToDpi(58, in.Dpi));
}

TCollapsedLayout CollapsedLayout(const TCollapsedInput& in) {
  TCollapsedLayout out;
  out.TextWidth = std::max(std::min(in.WidestLine + ScaleToDpi(16, in.Dpi), CollapsedTextLimit(in)), 0);
  TRect& w = out.Window;
  w.Width = std::max(out.TextWidth + 2 * in.FrameWidth + ScaleToDpi(58, in.Dpi), ScaleToDpi(340, in.Dpi));
  // The band sits below the button row: without it in the height it would cover the
  // message.
  w.Height = std::max(in.TextHeight - ScaleToDpi(39, in.Dpi), 0) + 2 * in.FrameHeight + in.CaptionHeight +
             ScaleToDpi(86, in.Dpi) + in.Band;
  w.Left = std::max((in.ScreenWidth - w.Width) / 2, 0);
  w.Top = std::max((in.ScreenHeight - w.Height) / 2, 0);
  return out;
}

TButtonRow LayoutButtonRow(const TButtonRowInput& in) {
  const auto s = [&in](int px) { return ScaleToDpi(px, in.Dpi); };
  TButtonRow r;
  r.RowTop = in.ClientHeight - s(32) - in.Band;
  const int bw = in.ButtonWidth, bh = in.ButtonHeight;
  int x = s(5);
  if (in.ShowTerminate) {
    r.Terminate = TRect{x, r.RowTop, bw, bh};
    x += bw + s(13);
  }
  if (in.ShowCustom) r.Custom = TRect{x, r.RowTop, bw, bh};
  int okLeft = (in.ClientWidth - bw) / 2;
  if (in.ShowCustom && okLeft < r.Custom.Left + bw + s(5)) okLeft = r.Custom.Left + bw + s(5);
  r.Ok = TRect{okLeft, r.RowTop, bw, bh};
  if (in.ShowDetails) r.Details = TRect{in.ClientWidth - s(5) - bw, r.RowTop, bw, bh};
  const int half = in.ClientWidth / 2;
  const int boxHeight = s(16);
  r.SendBox = TRect{s(4), r.RowTop + s(34), half - s(4), boxHeight};
  r.CopyBox = TRect{half, r.RowTop + s(34), half - s(8), boxHeight};
  r.ScreenshotBox = TRect{s(23), r.RowTop + s(50), half - s(23), boxHeight};
  r.LinkTop = r.RowTop + s(34) + (in.OfferCopy ? s(16) : 0);
  r.Message = TRect{s(48), s(8), std::max(in.ClientWidth - s(48) - s(8), 0), s(42)};
  r.Tabs = TRect{s(4), s(52), std::max(in.ClientWidth - s(8), 0), std::max(r.RowTop - s(6) - s(52), 0)};
  return r;
}

int ButtonWidth(const std::vector<int>& measuredWidths) {
  int width = 75;
  for (int w : measuredWidths) width = std::max(width, w);
  return width;
}

bool SendProgressWanted(std::uint16_t sendOptions, std::uint8_t emailSendMode, std::uint8_t webSendMode,
                        bool desktopApplication) {
  return (sendOptions & 1u) != 0 && (emailSendMode != 0 || webSendMode != 0) && desktopApplication;
}

}  // namespace cv
