// The error page over any template, caption and content: nothing crashes, and no "<"
// of the caption or the text reaches the page outside the template's own markup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ExceptionLog/debug/web/WebPage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three parts split at the first two zero bytes.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t a = input.find('\0');
  const std::size_t b = a == std::string::npos ? std::string::npos : input.find('\0', a + 1);
  const std::string tmpl = input.substr(0, a);
  const std::string caption = a == std::string::npos ? std::string() : input.substr(a + 1, b - a - 1);
  const std::string text = b == std::string::npos ? std::string() : input.substr(b + 1);

  const std::string content = cv::HtmlEscape(text);
  for (std::size_t at = content.find('<'); at != std::string::npos; at = content.find('<', at + 1))
    if (content.compare(at, 4, "<br>") != 0) std::abort();
  const std::string id = cv::ErrorPageIdComment(7);
  // The template with its markup taken out: whatever "<" is left in the page came from
  // the caption or the text.
  const std::string page = cv::BuildErrorPage("<%HTML_TAG%>", caption, content, id);
  std::size_t brs = 0;
  for (std::size_t at = content.find("<br>"); at != std::string::npos; at = content.find("<br>", at + 1)) ++brs;
  std::size_t opens = 0;
  for (char c : page) opens += c == '<';
  // "<title>", "</title>", the id comment and the line breaks.
  if (opens != 3 + brs) std::abort();
  // Any template: no crash, the id comes last.
  const std::string any = cv::BuildErrorPage(tmpl, caption, content, id);
  if (any.size() < id.size() || any.compare(any.size() - id.size(), id.size(), id) != 0) std::abort();
  return 0;
}
