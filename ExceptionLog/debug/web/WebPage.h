// The error page a web application answers a fault with: the escaping of what goes
// into it, the page built from the developer's template, and the header block in
// front of it. Portable; where the page goes is WebApplication.h's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// The mark in a template where the content goes; found ignoring case.
inline constexpr char kHtmlTag[] = "<%HTML_TAG%>";
// The button under the content that takes the visitor back.
inline constexpr char kErrorPageOkButton[] =
    "<br><input type=button value=\"Ok\" OnClick=\"history.go(-1)\" "
    "style=\"width:75;height:25;z-index:100;font-style:normal;font-size:10pt;text-decoration:none;\">";

// Text as HTML shows it: "&", quotes, "<" and ">" as entities, each pair of spaces
// as two non-breaking ones, each line break ("\r\n", "\n" or "\r") as "<br>" and a
// new line. Nothing of the text can open a tag afterwards.
std::string HtmlEscape(std::string_view text);

// The content of an error page: text escaped, then the Ok button unless the text
// already holds it (compared ignoring case).
std::string ErrorPageContent(std::string_view text);

// The comment that ends every error page and tells one page from another: id as
// eight hexadecimal digits.
std::string ErrorPageIdComment(std::uint32_t id);

// The page: the template (the default one when it is blank once control characters
// are folded), with "<title>" + the caption (on one line, escaped) + "</title>" in front when the
// template has no title of its own (no "<title>", or a "</title>" missing or before
// it), every "<%HTML_TAG%>" in any case replaced by content in one pass (content
// holding the tag is not replaced again), then the id comment. The template is the
// developer's markup and goes in as written; content must already be escaped.
std::string BuildErrorPage(std::string_view htmlTemplate, std::string_view caption, std::string_view content,
                           std::string_view idComment);

// The header block before a page of pageLength bytes: the "Status: 200 Error" line
// when the server reads the status from the answer (CGI and Win-CGI, not ISAPI,
// which gets it apart), the type, the length and the blank line that ends it.
std::string ErrorPageHeader(std::size_t pageLength, bool withStatusLine);

// The status text of the answer: "200 Error". Servers that replace the body of a
// 5xx answer with their own still show this page.
inline constexpr char kErrorPageStatus[] = "200 Error";

}  // namespace cv
