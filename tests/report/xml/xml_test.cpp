/*
 * Tests for EscapeXml and TXMLItem. Escaping keeps printable ASCII other than the five markup
 * characters and turns every other byte into a six-character decimal reference "&#NNN;". TXMLItem
 * builds an owned tree whose AsText writes a childless element as "<name/>" and a parent as open
 * and close tags. Each line ends in CRLF and is indented two spaces per depth, with attributes
 * escaped in insertion order.
 */
#include "ExceptionLog/report/log/XmlItems.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeXml, EscapedAndPlainBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"", ""},
      {"plain text 0-9 ~", "plain text 0-9 ~"},
      {"\r\n", "&#013;&#010;"},
      {"a&b", "a&#038;b"},
      {"\"'<>", "&#034;&#039;&#060;&#062;"},
      {std::string("\0\x1f", 2), "&#000;&#031;"},
      {"\x7f\x80\xe9\xff", "&#127;&#128;&#233;&#255;"},
      {" /=;#", " /=;#"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(cv::EscapeXml(c.in), c.out);
  }
}

TEST(EscapeXml, EveryByteEitherPassesOrBecomesSixCharacters) {
  for (int b = 0; b < 256; ++b) {
    const std::string out = cv::EscapeXml(std::string(1, static_cast<char>(b)));
    const bool plain = b >= 32 && b <= 126 && b != '"' && b != '&' && b != '\'' && b != '<' && b != '>';
    EXPECT_EQ(out.size(), plain ? 1u : 6u) << b;
    // Every output byte is printable ASCII, so escaped text can never carry a control byte or a
    // high byte into the log.
    for (unsigned char c : out) EXPECT_TRUE(c >= 32 && c <= 126) << b;
  }
}

TEST(XMLItem, LeafWithoutAttributes) {
  cv::TXMLItem root("log");
  EXPECT_EQ(root.AsText(), "<log/>\r\n");
  EXPECT_EQ(root.Parent(), nullptr);
}

TEST(XMLItem, AttributesInInsertionOrderDuplicatesAllowedEmptyValue) {
  cv::TXMLItem item("report");
  item.AddAttribute("b", "2");
  item.AddAttribute("a", "x<y");
  item.AddAttribute("b", "");
  EXPECT_EQ(item.AsText(), "<report b=\"2\" a=\"x&#060;y\" b=\"\"/>\r\n");
}

TEST(XMLItem, NestingIndentsTwoSpacesPerLevel) {
  cv::TXMLItem root("a");
  cv::TXMLItem& b = root.AddChild("b");
  b.AddAttribute("n", "1");
  cv::TXMLItem& c = b.AddChild("c");
  c.AddAttribute("text", "line1\r\nline2");
  root.AddChild("d");
  // AddChild returns a reference to the child stored in the parent's Children, not a copy, so
  // later changes through b show in root's text.
  EXPECT_EQ(&b, &root.Children()[0]);
  EXPECT_EQ(b.Parent(), &root);
  EXPECT_EQ(c.Parent(), &b);
  EXPECT_EQ(root.AsText(),
            "<a>\r\n"
            "  <b n=\"1\">\r\n"
            "    <c text=\"line1&#013;&#010;line2\"/>\r\n"
            "  </b>\r\n"
            "  <d/>\r\n"
            "</a>\r\n");
  // Serialising again (or a subtree alone) gives the same text each time.
  EXPECT_EQ(root.AsText(), root.AsText());
  std::string sub;
  sub = "prefix";
  // AppendText adds to the given string without clearing it, and a subtree keeps the indentation
  // of its depth in the whole tree: b starts at two spaces, not zero.
  b.AppendText(sub);
  EXPECT_EQ(sub, "prefix  <b n=\"1\">\r\n    <c text=\"line1&#013;&#010;line2\"/>\r\n  </b>\r\n");
}

TEST(XMLItem, DeepTreeIsFreedWithoutLeaks) {
  // Under the sanitizers a lost child would be reported at exit.
  auto root = std::make_unique<cv::TXMLItem>("r");
  cv::TXMLItem* cur = root.get();
  // Each new child becomes the next parent, giving a chain 200 deep under a root that has just one
  // child.
  for (int i = 0; i < 200; ++i) cur = &cur->AddChild("n");
  EXPECT_EQ(root->Children().Count(), 1u);
  // Destroying the root must free the whole chain through the children it owns.
  root.reset();
}

}  // namespace
