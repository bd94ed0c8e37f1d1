/*
 * Builds the text of a MIME mail for SMTP: the Date header, the sender header with its bare
 * address, and one base64 part per existing attachment. BuildMailMessage takes the date, the tick
 * count and the files from the TMailEnvironment it is given. It ends the message with a lone ".".
 * SmtpDataText strips that dot, doubles each line's leading "." and makes every line break CR LF.
 * It then adds the terminating "." itself, so its input is expected to be BuildMailMessage's
 * output.
 */
#include "ExceptionLog/send/mail/MailMessage.h"

#include <cstdlib>
#include <cstring>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/base/Text.h"

namespace cv {

namespace {

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Strips every byte up to and including space from both ends, so control characters go as well.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Pads a single digit, so 7 becomes "07", while -5 stays "-5".
std::string TwoDigits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

// Hours between local time and UTC, to the nearest hour with halves to the even one.
int ZoneHours(int offsetMinutes) {
  const int whole = offsetMinutes / 60;  // truncated toward zero
  const int rest = offsetMinutes % 60;   // same sign as offsetMinutes
  if (std::abs(rest) * 2 < 60) return whole;
  const int away = whole + (offsetMinutes < 0 ? -1 : 1);
  if (std::abs(rest) * 2 > 60) return away;
  // Examples: 330 minutes is 5.5 hours, and since 5 is odd the result is 6. 150 minutes is 2.5,
  // which stays 2. -90 is -1.5, which becomes -2, and 345 becomes 6.
  return (whole % 2 == 0) ? whole : away;
}

}  // namespace

// Appends "__" with the computer name, then "__" with the exception time, before the part from
// FileExtensionStart on. Empty fields are left out.
std::string DecoratedFileName(std::string_view path, const TFileNameDecoration& decoration) {
  const std::string_view name = FileNameOf(path);
  const std::size_t dot = FileExtensionStart(name);
  std::string out(name.substr(0, dot));
  if (!decoration.ComputerName.empty()) out += "__" + decoration.ComputerName;
  if (!decoration.ExceptionTime.empty()) out += "__" + decoration.ExceptionTime;
  out += name.substr(dot);
  return out;
}

// Each run of bytes below 32 becomes a single space, so "a\r\nb" becomes "a b". All other bytes
// are copied.
std::string SingleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 32) {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

std::string FormatMailDate(const TMailDate& date) {
  std::string zone = std::to_string(ZoneHours(date.UtcOffsetMinutes));
  // For example, 5 becomes "+5", then "+05", then "+0500". -3 becomes "-03" and then "-0300", and
  // 11 becomes "+1100".
  if (zone[0] != '-') zone.insert(0, "+");
  if (zone.size() == 2) zone.insert(1, "0");
  zone += "00";
  // Brings any DayOfWeek into 0..6, negative values included, so -1 gives Sat.
  const int dow = (date.DayOfWeek % 7 + 7) % 7;
  // An out-of-range month shows as Jan instead of indexing outside the table.
  const int month = (date.Month >= 1 && date.Month <= 12) ? date.Month - 1 : 0;
  return std::string(kDayNames[dow]) + ", " + std::to_string(date.Day) + " " + kMonthNames[month] + " " +
         std::to_string(date.Year) + " " + TwoDigits(date.Hour) + ":" + TwoDigits(date.Minute) + ":" +
         TwoDigits(date.Second) + " " + zone;
}

TSenderHeader BuildSenderHeader(std::string_view sender, std::string_view ownerName) {
  TSenderHeader out;
  const std::string line = SingleLine(sender);
  // Without a quote or bracket the sender is a plain address, so the owner name is quoted in front
  // of it.
  if (sender.find('"') == std::string_view::npos && sender.find('<') == std::string_view::npos) {
    out.Header = "\"" + std::string(ownerName) + "\" <" + line + ">";
    out.Bare = line;
    return out;
  }
  out.Header = line;
  // "Name <a@b>" as well as "\"Name\" <a@b>": the address is what the brackets hold,
  // never the name with it (a server refuses "MAIL FROM:<Name <a@b>>").
  const std::size_t open = line.rfind('<');
  const std::size_t close = open == std::string::npos ? std::string::npos : line.find('>', open);
  // If no ">" follows the last "<", the whole line serves as the address.
  out.Bare = close == std::string::npos ? line : line.substr(open + 1, close - open - 1);
  return out;
}

std::string BuildAttachmentPart(std::string_view path, TMailEnvironment& environment,
                                const TFileNameDecoration& decoration) {
  const std::string file(Trimmed(path));
  // A blank or missing file gives an empty part, which leaves the file out of the message.
  if (file.empty() || !environment.FileExists(file)) return std::string();
  const std::string name = DecoratedFileName(file, decoration);
  // The extension is compared case-insensitively, so ".png" also becomes image/png.
  const bool png = AsciiUpperCase(std::string_view(file).substr(FileExtensionStart(file))) == ".PNG";
  const std::string content = environment.ReadFile(file);

  std::string part;
  // Each 80-character base64 line gets two more bytes for its break (82/80 = 41/40). Extra room is
  // added for the headers and for the name, which appears twice.
  part.reserve(Base64EncodedSize(content.size()) * 41 / 40 + 256 + 2 * name.size());
  part += "\r\n--";
  part += kMailBoundary;
  part += "\r\nContent-Type: ";
  part += png ? "image/png" : "application/octet-stream";
  part += ";\r\n        name=\"" + name + "\"\r\n";
  part += "Content-Transfer-Encoding: base64\r\n";
  part += "Content-Disposition: attachment;\r\n";
  part += "        filename=\"" + name + "\"\r\n\r\n";
  AppendBase64Lines(part, content.data(), content.size(), 80);
  part += "\r\n";
  return part;
}

std::string BuildMailMessage(std::string_view senderHeader, std::string_view recipient,
                             std::string_view subject, std::string_view body,
                             const std::vector<std::string>& attachments, TMailEnvironment& environment,
                             const TFileNameDecoration& decoration) {
  std::string parts;
  // Parts are built first so their total size is known before reserving the message.
  for (const std::string& path : attachments) parts += BuildAttachmentPart(path, environment, decoration);

  std::string m;
  m.reserve(parts.size() + body.size() + 512);
  m += "Date: " + FormatMailDate(environment.Now()) + "\r\n";
  m += "From: ";
  m += senderHeader;
  m += "\r\n";
  m += "Subject: " + SingleLine(subject) + "\r\n";
  m += "To: <" + SingleLine(recipient) + ">\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"";
  m += kMailBoundary;
  m += "\";\r\nMIME-Version: 1.0\r\n";
  // The tick count makes the Message-ID differ between messages, though two built in the same
  // millisecond share one.
  m += "Message-ID: <" + std::to_string(environment.TickCount()) + "@";
  m += kMessageIdHost;
  m += ">\r\n\r\n";
  m += "This is a multi-part message in MIME format\r\n\r\n--";
  m += kMailBoundary;
  m += "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
  m += body;
  m += "\r\n";
  m += parts;
  m += "--";
  m += kMailBoundary;
  // The closing boundary is followed by CR LF and a lone ".", which SmtpDataText strips and adds
  // back.
  m += "--\r\n.";
  return m;
}

std::string SmtpDataText(std::string_view message) {
  std::string_view content = message;
  // Only one trailing dot is removed.
  if (!content.empty() && content.back() == '.') content.remove_suffix(1);
  std::string out;
  out.reserve(content.size() + content.size() / 64 + 8);
  std::size_t at = 0;
  while (at < content.size()) {
    // A line: its leading "." doubled, its text copied whole, its break made CR LF.
    if (content[at] == '.') out += '.';
    std::size_t end = at;
    while (end < content.size() && content[end] != '\r' && content[end] != '\n') ++end;
    out.append(content, at, end - at);
    if (end == content.size()) {
      out += "\r\n";
      break;
    }
    out += "\r\n";
    // A CR LF pair is skipped as one break, and a lone CR or LF as another. For example, "a\nb"
    // becomes "a\r\nb\r\n", and a final break adds no empty line.
    at = end + ((content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ? 2 : 1);
  }
  // The "." after the last CR LF ends the DATA block. Empty input gives just ".".
  out += ".";
  return out;
}

}  // namespace cv
