// Reading tracker forms: inputs, text areas and selects over markup variants (quote
// styles, case, self-closing tags, blanks around "=", entities), decoding done once,
// the issue number after a link marker and the occurrence count of a title.
#include <gtest/gtest.h>

#include "ExceptionLog/send/web/WebMarkup.h"

namespace {

struct TInputCase {
  const char* Body;
  const char* Name;
  const char* Value;  // nullptr: not found
};

TEST(FormHelpers, InputVariants) {
  const TInputCase cases[] = {
      {R"(<input type="hidden" name="m_id" value="12">)", "m_id", "12"},
      {R"(<INPUT TYPE='hidden' NAME='m_id' VALUE='12'/>)", "m_id", "12"},
      {R"(<input name = "m_id"  value = "a b" />)", "m_id", "a b"},
      {R"(<input name=m_id value=7>)", "m_id", "7"},
      {R"(<input name="m_id">)", "m_id", ""},
      {R"(<input name="x" value="1"><input name="m_id" value="2"><input name="m_id" value="3">)", "m_id", "2"},
      {R"(<input name="title" value="a &gt; b &amp;lt; c &#233; &#8364;">)", "title", "a > b &lt; c \xE9 &#8364;"},
      {R"(<input value="x > y" name="q">)", "q", "x > y"},
      {R"(<input name="m_idx" value="1">)", "m_id", nullptr},
      {R"(<inputs name="m_id" value="1">)", "m_id", nullptr},
      {R"(<input name="m_id" value="1)", "m_id", nullptr},
      {"", "m_id", nullptr},
  };
  for (const TInputCase& c : cases) {
    SCOPED_TRACE(c.Body);
    const auto v = cv::FindInputValue(c.Body, c.Name);
    if (c.Value == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.Value);
    }
  }
}

TEST(FormHelpers, TextAreaKeepsItsText) {
  // Blanks around "=" in the content stay; entities are decoded once.
  const char* body = "<p>x</p><TEXTAREA name='description' rows=\"5\">\r\n  x = 5 &amp;lt; &lt;b&gt;  \r\n</textarea>";
  EXPECT_EQ(cv::FindTextAreaContent(body, "description").value_or("?"), "x = 5 &lt; <b>");
  EXPECT_EQ(cv::FindTextAreaContent("<textarea name=\"n\"/>", "n").value_or("?"), "");
  EXPECT_FALSE(cv::FindTextAreaContent(body, "desc").has_value());
}

TEST(FormHelpers, SelectsAndOptions) {
  const char* body = R"(<select name="project_id">
      <option value="1">All Projects</option>
      <option value="2" selected="selected">&nbsp;&nbsp;Kalo</option>
      <option value='3' SELECTED>R&amp;D</option>
      <option value="4">Other
    </select>
    <select name="status"><option value="10">new<option value="90" selected>closed</select>
    <select name="empty"><option value="5">five</option></select>)";
  EXPECT_EQ(cv::FindSelectedValue(body, "project_id").value_or("?"), "2");
  EXPECT_EQ(cv::FindSelectedValue(body, "status").value_or("?"), "90");
  EXPECT_EQ(cv::FindSelectedValue(body, "empty").value_or("?"), "");
  EXPECT_FALSE(cv::FindSelectedValue(body, "none").has_value());
  EXPECT_EQ(cv::FindOptionByLabel(body, "project_id", "kalo").value_or("?"), "2");
  EXPECT_EQ(cv::FindOptionByLabel(body, "project_id", "r&d").value_or("?"), "3");
  EXPECT_EQ(cv::FindOptionByLabel(body, "project_id", "other").value_or("?"), "4");
  // no label matches: the selected option's value
  EXPECT_EQ(cv::FindOptionByLabel(body, "project_id", "nothing").value_or("?"), "2");
  EXPECT_FALSE(cv::FindOptionByLabel(body, "nope", "Kalo").has_value());
  EXPECT_TRUE(cv::HasSelect(body, "empty"));
}

TEST(FormHelpers, Entities) {
  EXPECT_EQ(cv::DecodeHtmlEntities("&amp;lt;"), "&lt;");
  EXPECT_EQ(cv::DecodeHtmlEntities("&Auml;&szlig;&nbsp;&#65;&#256;&#x41;&unknown;&"), "\xC4\xDF A&#256;&#x41;&unknown;&");
  EXPECT_EQ(cv::DecodeHtmlEntities("&Uuml;"), "&Uuml;");
}

TEST(FormHelpers, TextAfterMarker) {
  const char* body = R"(<a href="bug_update_page.php?bug_id=41">e</a> <a href='BUG_UPDATE_PAGE.PHP?bug_id=77&x=1'>)";
  EXPECT_EQ(cv::TextAfterMarker(body, "bug_update_page.php?bug_id=", 1), "41");
  EXPECT_EQ(cv::TextAfterMarker(body, "bug_update_page.php?bug_id=", 2), "77");
  EXPECT_EQ(cv::TextAfterMarker(body, "bug_update_page.php?bug_id=", 3), "");
  EXPECT_EQ(cv::TextAfterMarker("x?id=12", "?id=", 1), "12");
}

TEST(FormHelpers, BumpedTitle) {
  struct {
    const char* In;
    const char* Out;  // nullptr: left alone
  } cases[] = {
      {"[v1.2 - 41]: EAccessViolation (1A2B)", "[v1.2 - 42]: EAccessViolation (1A2B)"},
      {"[v1.2 - 9998]: E (1)", "[v1.2 - 9999]: E (1)"},
      {"[v1.2 - 9999]: E (1)", nullptr},
      {"[v1.2 - 123456789]: E (1)", nullptr},
      {"plain title", "plain title"},
      {"[v1 - x]: E", "[v1 - x]: E"},
      {"a - 5", "a - 6"},
      {"a - ]", "a - ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    const auto out = cv::BumpedTitle(c.In);
    if (c.Out == nullptr) {
      EXPECT_FALSE(out.has_value());
    } else {
      EXPECT_EQ(out.value_or("?"), c.Out);
    }
  }
  EXPECT_EQ(cv::IssueTitle("1.2", "EAccessViolation", "1A2B"), "[v1.2 - 1]: EAccessViolation (1A2B)");
  EXPECT_EQ(cv::IssueSearchText("EAccessViolation", "1A2B"), "EAccessViolation (1A2B)");
}

TEST(FormHelpers, ResponseMatches) {
  EXPECT_TRUE(cv::ResponseMatches("Login.PHP", "Name=\"Project_ID\"", "login.php", "name=\"project_id\"", ""));
  EXPECT_FALSE(cv::ResponseMatches("index.php", "x", "login.php", "", ""));
  EXPECT_FALSE(cv::ResponseMatches("a", "abc", "", "zz", ""));
  EXPECT_FALSE(cv::ResponseMatches("a", "REOPEN", "", "", "reopen"));
  EXPECT_TRUE(cv::ResponseMatches("a", "abc", "", "", "zz"));
}

}  // namespace
