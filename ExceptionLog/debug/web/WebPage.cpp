/*
 * Builds the HTML error page a web program answers a fault with. HtmlEscape turns plain text into
 * markup that cannot open a tag. ErrorPageContent escapes a message and adds the Ok button.
 * BuildErrorPage puts that content into the developer's template, adds a title when the template
 * has none, and ends the page with the id comment. ErrorPageHeader comes last, because it needs
 * the finished page's byte length for the header block that goes in front of it.
 */
#include "ExceptionLog/debug/web/WebPage.h"

#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/debug/snapshot/SystemFacts.h"

namespace cv {

namespace {

// The characters HtmlEscape replaces; a space counts only when another follows.
constexpr bool IsSpecial(char c) {
  return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ' ' || c == '\r' || c == '\n';
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  // Escaping only makes the text longer, so a quarter more is reserved up front; a longer result
  // simply grows the string.
  out.reserve(text.size() + text.size() / 4);
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain runs go over whole.
    std::size_t run = i;
    // A run stops at a special character. A lone space, or the last character of the text, still
    // counts as plain. For "a   b" (three spaces), the first two spaces become "&nbsp;&nbsp;" and
    // the third, which a 'b' follows, goes through as an ordinary space.
    while (run < text.size() && (!IsSpecial(text[run]) || (text[run] == ' ' && (run + 1 == text.size() || text[run + 1] != ' '))))
      ++run;
    out.append(text.data() + i, run - i);
    // The run reached the end, so no special character is left to replace.
    if (run == text.size()) break;
    i = run;
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#039;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case ' ':  // the first of a pair
        out += "&nbsp;&nbsp;";
        // This step and the ++i below together move past both spaces of the pair.
        ++i;
        break;
      case '\r':
        // "\r\n" counts as one break, and a lone "\r" counts as one too, so "a\r\nb" and "a\rb"
        // both give a single "<br>".
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "<br>\r\n";
        break;
      default:  // '\n'
        out += "<br>\r\n";
    }
    // Moves past the character just replaced.
    ++i;
  }
  return out;
}

std::string ErrorPageContent(std::string_view text) {
  // The test below looks at the raw text, but what goes on the page is the escaped copy.
  std::string content = HtmlEscape(text);
  // The button begins with "<br>": text without a "<" cannot hold it.
  if (text.find('<') == std::string_view::npos ||
      AsciiLowerCase(text).find(AsciiLowerCase(kErrorPageOkButton)) == std::string::npos)
    content += kErrorPageOkButton;
  return content;
}

// BuildErrorPage appends this after the template, so it is the last thing on every page.
std::string ErrorPageIdComment(std::uint32_t id) { return "<!-- Corvane ID: " + Hex8(id) + " -->"; }

std::string BuildErrorPage(std::string_view htmlTemplate, std::string_view caption, std::string_view content,
                           std::string_view idComment) {
  // A template that is empty or all whitespace, once control characters are folded, falls back to
  // the default template.
  const std::string_view page =
      TrimText(FoldControlCharacters(htmlTemplate)).empty() ? std::string_view(DefaultHtmlTemplate()) : htmlTemplate;
  // Lowering ASCII keeps every byte in place, so positions found in lower are valid in page.
  const std::string lower = AsciiLowerCase(page);
  const std::size_t open = lower.find("<title>");
  const std::size_t close = lower.find("</title>");
  std::string out;
  out.reserve(page.size() + content.size() + caption.size() + 64);
  // No title pair, or a "</title>" before the first "<title>" (for example "</title><title>"),
  // puts a title in front of the whole template.
  if (open == std::string::npos || close == std::string::npos || close < open)
    out += "<title>" + HtmlEscape(FoldControlCharacters(caption)) + "</title>";  // a title is one line
  // One pass over the template: what is put in is never looked at again.
  const std::string tag = AsciiLowerCase(kHtmlTag);
  std::size_t from = 0;
  // Each search starts after the previous tag, and only in the template. For example,
  // "a<%html_tag%>b<%HTML_TAG%>" gives "a", content, "b", content.
  for (std::size_t at = lower.find(tag); at != std::string::npos; at = lower.find(tag, from)) {
    out.append(page.substr(from, at - from));
    out.append(content);
    from = at + tag.size();
  }
  // The text after the last tag; with no tag at all, this is the whole template and no content is
  // added.
  out.append(page.substr(from));
  out.append(idComment);
  return out;
}

// pageLength must be the byte size of the finished page. With the status line the block starts
// with "Status: 200 Error\r\n", and the empty line after the "Content:" line ends the header.
std::string ErrorPageHeader(std::size_t pageLength, bool withStatusLine) {
  std::string header;
  if (withStatusLine) header = std::string("Status: ") + kErrorPageStatus + "\r\n";
  header += "Content-Type: text/html\r\nContent-Length: " + std::to_string(pageLength) + "\r\nContent:\r\n\r\n";
  return header;
}

}  // namespace cv
