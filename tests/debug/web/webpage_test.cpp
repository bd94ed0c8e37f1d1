// The error page: escaping, the page built from a template, the header block.
#include <gtest/gtest.h>

#include <string>

#include "ExceptionLog/core/options/ModuleOptions.h"
#include "ExceptionLog/debug/web/WebPage.h"

namespace {

using cv::BuildErrorPage;
using cv::ErrorPageContent;
using cv::HtmlEscape;

// The table pins HtmlEscape's rules: each markup character becomes an entity, spaces are turned
// into "&nbsp;" in pairs so an odd run keeps one plain space at its end (three spaces give two
// "&nbsp;" and a space), and each line end, whether "\r\n", "\n" or a lone "\r", becomes
// "<br>\r\n".
TEST(HtmlEscape, EveryMarkupCharacterAndLayout) {
  struct Case {
    const char* Text;
    const char* Escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},  // an entity in the text stays text
      {"\"q\" 'a'", "&quot;q&quot; &#039;a&#039;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a  b", "a&nbsp;&nbsp;b"},
      {"a   b", "a&nbsp;&nbsp; b"},
      {"a    b", "a&nbsp;&nbsp;&nbsp;&nbsp;b"},
      {"one\r\ntwo", "one<br>\r\ntwo"},
      {"one\ntwo\rthree", "one<br>\r\ntwo<br>\r\nthree"},
      {"\r\n\r\n", "<br>\r\n<br>\r\n"},
      {"\xE9t\xE9 \x80", "\xE9t\xE9 \x80"},  // bytes above 127 untouched
  };
  // The text is streamed after a failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(HtmlEscape(c.Text), c.Escaped) << c.Text;
}

// ErrorPageContent is HtmlEscape followed by the OK button, unless the text already holds the
// button.
TEST(ErrorPageContent, TextEscapedThenTheOkButtonOnce) {
  EXPECT_EQ(ErrorPageContent("x < y"), std::string("x &lt; y") + cv::kErrorPageOkButton);
  const std::string withButton = std::string("done") + cv::kErrorPageOkButton;
  std::string upper;
  // Through unsigned char, since std::toupper on a negative char value is undefined.
  for (char c : withButton) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-cased copy still counts as holding the button, so the match ignores case.
  for (const std::string& text : {withButton, upper}) {
    const std::string content = ErrorPageContent(text);
    EXPECT_EQ(content, HtmlEscape(text)) << "no second button";
  }
}

// The cases show that the tag is matched in any case and replaced everywhere, and that a title
// from the caption goes first unless the template has an open and then a close title.
TEST(BuildErrorPage, TemplatesTitlesAndTags) {
  // The id is eight upper-case hex digits with leading zeros.
  const std::string id = cv::ErrorPageIdComment(0x00C0FFEEu);
  ASSERT_EQ(id, "<!-- Corvane ID: 00C0FFEE -->");
  struct Case {
    const char* Name;
    std::string Template, Caption, Content, Page;
  };
  const Case cases[] = {
      {"tag replaced, title added", "<p><%HTML_TAG%></p>", "Error occurred", "X",
       "<title>Error occurred</title><p>X</p>" + id},
      {"tag in another case", "<p><%html_Tag%></p>", "C", "X", "<title>C</title><p>X</p>" + id},
      {"every tag", "<%HTML_TAG%>|<%HTML_TAG%>", "C", "X", "<title>C</title>X|X" + id},
      {"no tag: no content", "<p>static</p>", "C", "X", "<title>C</title><p>static</p>" + id},
      {"own title kept", "<html><TITLE>Mine</Title><%HTML_TAG%></html>", "C", "X",
       "<html><TITLE>Mine</Title>X</html>" + id},
      {"close before open: a second title", "</title><title><%HTML_TAG%>", "C", "X",
       "<title>C</title></title><title>X" + id},
      {"open without close: a title", "<title><%HTML_TAG%>", "C", "X", "<title>C</title><title>X" + id},
      {"caption escaped", "<%HTML_TAG%>", "</title><script>x()</script>", "X",
       "<title>&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;</title>X" + id},
      {"caption on one line", "<%HTML_TAG%>", "two\r\nlines", "X", "<title>two lines</title>X" + id},
      {"content holding the tag is not replaced again", "<%HTML_TAG%>", "C", "<%HTML_TAG%>",
       "<title>C</title><%HTML_TAG%>" + id},
      {"template holding a partial tag", "<%HTML_TAG", "C", "X", "<title>C</title><%HTML_TAG" + id},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildErrorPage(c.Template, c.Caption, c.Content, id), c.Page) << c.Name;
}

// Whitespace and control bytes such as "\x01" count as blank, and so does an empty template.
TEST(BuildErrorPage, BlankTemplateIsTheDefaultOne) {
  const std::string id = cv::ErrorPageIdComment(1);
  for (const char* blank : {"", "   ", "\r\n\t \x01"}) {
    const std::string page = BuildErrorPage(blank, "Error occurred", "REPORT", id);
    std::string expected = cv::DefaultHtmlTemplate();
    // The expected page is the default template with its first tag replaced by the content.
    expected.replace(expected.find(cv::kHtmlTag), std::string(cv::kHtmlTag).size(), "REPORT");
    EXPECT_EQ(page, "<title>Error occurred</title>" + expected + id) << '"' << blank << '"';
  }
}

// The flag puts the "Status: 200 Error" line first, and the length is written in decimal.
TEST(ErrorPageHeader, StatusTypeLengthAndTheBlankLine) {
  EXPECT_EQ(cv::ErrorPageHeader(1234, true),
            "Status: 200 Error\r\nContent-Type: text/html\r\nContent-Length: 1234\r\nContent:\r\n\r\n");
  // A zero length still writes "Content-Length: 0" and the closing blank line.
  EXPECT_EQ(cv::ErrorPageHeader(0, false), "Content-Type: text/html\r\nContent-Length: 0\r\nContent:\r\n\r\n");
}

}  // namespace
