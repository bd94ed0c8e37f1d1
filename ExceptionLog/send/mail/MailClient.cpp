/*
 * Builds "mailto:" links and the command line that hands one to the system's mail handler. Each
 * recipient from SplitRecipients is percent-encoded with "@" and "." kept, and the recipients are
 * joined by commas. The subject and body are encoded with no extra kept characters. The finished
 * link then replaces each "%1" in the handler's command template.
 */
#include "ExceptionLog/send/mail/MailClient.h"

namespace cv {

namespace {

// Besides letters, digits, "-" and bytes of 128 and above, the characters in kept pass through
// unchanged. With nothing kept, a space becomes "%20" and "@" becomes "%40".
std::string Encode(std::string_view text, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || b >= 128 ||
        kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string MailtoEncode(std::string_view text) { return Encode(text, std::string_view()); }

std::string BuildMailtoLink(std::string_view recipients, std::string_view subject, std::string_view body) {
  std::string link = "mailto:";
  bool first = true;
  for (const std::string& recipient : SplitRecipients(recipients)) {
    if (!first) link += ',';
    link += Encode(recipient, "@.");
    first = false;
  }
  link += "?Subject=" + MailtoEncode(subject) + "&Body=" + MailtoEncode(body);
  return link;
}

std::string MailtoCommandLine(std::string_view commandTemplate, std::string_view link) {
  std::string out;
  for (std::size_t i = 0; i < commandTemplate.size(); ++i) {
    // Only the exact pair "%1" is replaced. A lone "%", a "%2" or a "%" at the very end is copied
    // as it stands. For example, the template prog "%1" becomes prog "mailto:...".
    if (commandTemplate[i] == '%' && i + 1 < commandTemplate.size() && commandTemplate[i + 1] == '1') {
      out += link;
      ++i;
    } else {
      out += commandTemplate[i];
    }
  }
  return out;
}

}  // namespace cv
