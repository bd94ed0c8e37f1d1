// The e-mail message a report travels in: the header lines, a multipart MIME body
// with one plain-text part and one Base64 part per attached file, and the sender's
// header value with the bare address that follows "MAIL FROM:". Built in memory as
// one text with CR LF line breaks; the owner name, the clock, the tick count and the
// files come through TMailEnvironment so a message can be composed from fixed values.
// Portable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The fixed boundary of every message's parts.
inline constexpr std::string_view kMailBoundary = "=_xcjvnxkbhvfkxzhfdbvzldjhfv";
// The host name after "@" in "Message-ID": fixed and not routable.
inline constexpr std::string_view kMessageIdHost = "corvane.invalid";

// A local date and time with its distance from UTC.
struct TMailDate {
  int Year = 1970, Month = 1, Day = 1;  // Month 1..12
  int DayOfWeek = 4;                    // 0 = Sunday
  int Hour = 0, Minute = 0, Second = 0;
  int UtcOffsetMinutes = 0;             // local time minus UTC
};

// What composing needs of the system.
class TMailEnvironment {
 public:
  virtual ~TMailEnvironment() = default;
  // The computer's registered owner, else the logged-on user's name.
  virtual std::string OwnerName() = 0;
  virtual TMailDate Now() = 0;
  // The system's millisecond tick counter.
  virtual std::uint32_t TickCount() = 0;
  virtual bool FileExists(const std::string& path) = 0;
  // The file's whole content; throws (EFileError) when it cannot be read.
  virtual std::string ReadFile(const std::string& path) = 0;
  // %NAME% environment variables expanded.
  virtual std::string ExpandEnvironment(std::string_view text) = 0;
};

// The system's environment with the files, clock and expansion of the platform
// services; only the owner name and the date are the system's own.
class TSystemMailEnvironment : public TMailEnvironment {
 public:
  std::string OwnerName() override;
  TMailDate Now() override;
  std::uint32_t TickCount() override;
  bool FileExists(const std::string& path) override;
  std::string ReadFile(const std::string& path) override;
  std::string ExpandEnvironment(std::string_view text) override;
};

// The system's environment (Win32 in the target build, POSIX on the host).
TMailEnvironment& SystemMailEnvironment();

// How attached files are named (SendOptions bits 9 and 8): "__" and the computer's
// name, then "__" and the exception's time ("yyyymmddhhnnss"), before the extension.
// An empty field adds nothing.
struct TFileNameDecoration {
  std::string ComputerName;
  std::string ExceptionTime;
};
std::string DecoratedFileName(std::string_view path, const TFileNameDecoration& decoration);

// Every run of characters below code 32 becomes one blank.
std::string SingleLine(std::string_view text);

// "Sun, 3 Mar 2024 09:05:07 +0100": the zone is rounded to whole hours, halves to
// the even hour.
std::string FormatMailDate(const TMailDate& date);

struct TSenderHeader {
  std::string Header;  // the "From:" value
  std::string Bare;    // the address after "MAIL FROM:<"
};
// A bare address gets the quoted owner name in front; a text with a quote or "<" is
// kept (made single-line). The bare address is what stands between "<" and ">" when
// the value holds both, else the whole value.
TSenderHeader BuildSenderHeader(std::string_view sender, std::string_view ownerName);

// One attachment's part; empty when the trimmed path is empty or the file is missing.
// Throws what TMailEnvironment::ReadFile throws.
std::string BuildAttachmentPart(std::string_view path, TMailEnvironment& environment,
                                const TFileNameDecoration& decoration = {});

// The whole message up to and including the end-of-data mark "." (without its line
// break). The body goes in as given.
std::string BuildMailMessage(std::string_view senderHeader, std::string_view recipient,
                             std::string_view subject, std::string_view body,
                             const std::vector<std::string>& attachments, TMailEnvironment& environment,
                             const TFileNameDecoration& decoration = {});

// The message text as it goes on the wire after "DATA": the content before the final
// "." with every bare CR or LF made CR LF and every line that begins with "." given a
// second one (so a body line "." cannot end the data early), then the "." line.
// The server takes the doubled dots away again.
std::string SmtpDataText(std::string_view message);

}  // namespace cv
