// The exception presentation: none, the message box, the classic dialog, or the
// detailed dialog with its pages, shown on the thread that handles the exception. Its
// choices (send, attach a screenshot, copy, terminate or restart) go into the
// handling's TDialogChoices. The types are portable, the dialogs Win32.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/report/log/ReportLayout.h"

namespace cv {

// The presentations, as DialogType numbers them.
namespace DialogKind {
constexpr std::uint8_t None = 0, Box = 1, Classic = 2, Detailed = 3;
}

// The choices of one handling's presentation. The handling seeds them (the screenshot
// box as the run's last dialog left it) and reads them afterwards.
struct TDialogChoices {
  bool SendChosen = false;
  // Ticked at first, so that the first dialog's box starts as DialogOptions bit 1 says;
  // then each dialog's box seeds the next.
  bool ScreenshotChosen = true;
  // The user unticked the screenshot box this presentation offered: the report goes
  // without its screenshot.
  bool ScreenshotDropped = false;
  bool CopyChosen = false;
  std::uint8_t TerminateRequest = 0;  // 0 none, 1 terminate, 2 restart
  std::uint8_t DialogType = DialogKind::None;  // the presentation still to show
};

struct TPresentation {
  const TCorvaneModuleOptions* Options = nullptr;
  TDialogChoices* Choices = nullptr;
  std::string Message;           // the exception's message (or the filter's)
  std::string GeneralText;       // the report's general part with inserted sections
  const TReportData* Data = nullptr;
  TReportSettings Settings;
  bool Duplicate = false;
  int ErrorCount = 0;            // exceptions handled in the run, this one included
  bool Beep = true;
  // Where the mailslot of the source-location record lives ("." the local computer).
  std::string MailslotServer = ".";
  // The notifications of the presentation: the custom button (true: close the
  // dialog), the terminate/restart request (false: withdrawn), a warning.
  std::function<bool()> CustomButtonClick;
  std::function<bool(std::uint8_t action)> ConfirmTerminate;
  std::function<void(const std::string& message)> Warn;

  // What the presentation leaves for the handling (the classic dialog): an address
  // the user gave, and the reproduce text, taken once (a later dialog of the same
  // exception neither asks again nor adds a second one).
  std::optional<std::string> UserEmail;
  std::optional<std::string> ReproduceText;
  // Set by the classic dialog's details link: the detailed dialog then opens
  // expanded, without its Details button.
  bool FromDetailsLink = false;
  bool DetailedShown = false;  // the detailed dialog was on the screen
};

// Shows the presentation Choices->DialogType names until it is none (the
// caller sets the type first). Returns when the user is done.
void ShowPresentation(TPresentation& presentation);

// The reproduce request: asks how to reproduce the error and returns the trimmed
// text when the dialog closed (OK, Escape or the close box); nothing when it could
// not be shown.
std::optional<std::string> ShowReproduceRequest(const TCorvaneModuleOptions& options);

// Puts text on the clipboard as 8-bit text; false when the clipboard is busy.
bool CopyTextToClipboard(const std::string& text);

}  // namespace cv
