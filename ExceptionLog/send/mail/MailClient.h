// Delivery through the user's own mail program: Simple MAPI with the report files
// attached and, when that fails, the system's "mailto:" handler with the report text
// in the body. The link's encoding is portable; the two channels are Win32.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ExceptionLog/send/mail/SmtpSession.h"

namespace cv {

// Letters, digits, "-" and bytes of 128 and above stay; every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string MailtoEncode(std::string_view text);

// "mailto:" + the recipients (each encoded like MailtoEncode with "@" and "." kept,
// joined by ",") + "?Subject=" + the encoded subject + "&Body=" + the encoded body.
std::string BuildMailtoLink(std::string_view recipients, std::string_view subject, std::string_view body);

// The command line: every "%1" of the handler's command template replaced by link.
std::string MailtoCommandLine(std::string_view commandTemplate, std::string_view link);

// The longest command line the system starts.
inline constexpr std::size_t kMaxCommandLine = 32767;

struct TMailClientSettings {
  TSendFeedback* Feedback = nullptr;        // warnings; null: none
  TMailEnvironment* Environment = nullptr;  // null: the system's
  TFileNameDecoration Decoration;           // the attached files' names
  bool ComposeDialog = false;               // SendOptions bit 0: the client's compose dialog
  void* ParentWindow = nullptr;             // the program's main window on the main thread
};

// What became of a Simple MAPI message. A compose dialog the user cancelled is no
// failure of the mail program (no warning) and no sent report either.
enum class TMapiOutcome { Sent, Cancelled, Failed };

// Simple MAPI: the client's library from HKCU, then HKLM "SOFTWARE\\Clients\\Mail",
// else "mapi32.dll". Warnings eeEmailMAPIError.
TMapiOutcome SendMailMAPI(const std::string& recipients, const std::string& subject, const std::string& body,
                  const std::vector<std::string>& attachmentList, const std::vector<std::string>& attachmentArray,
                  const TMailClientSettings& settings = {});

// The "mailto:" handler with the body followed by three line breaks and reportText;
// returns when the mail program has ended. Warnings eeEmailShellError.
bool SendMailShell(const std::string& recipients, const std::string& subject, const std::string& body,
                   const std::string& reportText, const TMailClientSettings& settings = {});

}  // namespace cv
