// The composed message byte for byte: the golden message (checked by Python's email
// parser too, tests/send/mail/check_golden.py), the sender forms, the date's zone,
// the attachment parts at the Base64 line edges, and the wire form after DATA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/send/mail/MailMessage.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;

// The folder's name joins the test's own name with the run's random seed, so the two tests that
// write attachments never share a folder within one run.
fs::path TestFolder(const char* name) {
  return fs::temp_directory_path() / ("cv_mail_" + std::string(name) + "_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
}

TEST(MailMessage, GoldenMessage) {
  const fs::path folder = TestFolder("golden");
  cvtest::TGoldenInputs in(folder);
  cvtest::TFixedMailEnvironment env;
  const cv::TSenderHeader from = cv::BuildSenderHeader(in.Sender, env.OwnerName());
  // The fixed owner, date and tick count make every header of the message repeatable, which the
  // byte-for-byte comparison below needs.
  const std::string message = cv::BuildMailMessage(from.Header, in.Recipient, in.Subject, in.Body, in.Attachments, env);
  const fs::path golden = fs::path(CV_TEST_DATA_DIR) / "mail" / "message.eml";
  // CV_REBASE_GOLDEN=1 writes the golden file anew; a person checks the change.
  if (std::getenv("CV_REBASE_GOLDEN") != nullptr) cvtest::WriteBytes(golden, message);
  // With CV_REBASE_GOLDEN set, this compares the message with the file just written from it, so
  // the test passes by construction.
  EXPECT_EQ(message, cvtest::ReadText(golden));
  fs::remove_all(folder);
}

// Base64 turns each 3 bytes into 4 characters: 60 bytes give exactly 80 characters, one full line,
// while 61 bytes give 21 groups, 84 characters, so 80 on the first line and 4 on the second.
TEST(MailMessage, AttachmentLinesAtTheEdges) {
  const fs::path folder = TestFolder("parts");
  cvtest::TGoldenInputs in(folder);
  cvtest::TFixedMailEnvironment env;
  const std::string head =
      ";\r\n        name=\"%\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
      "        filename=\"%\"\r\n\r\n";
  // Each expected part is the boundary line, the Content-Type, the shared header text with each
  // '%' replaced by the file name, then the Base64 lines.
  auto expected = [&](const char* type, const char* name, const std::string& lines) {
    std::string h = head;
    for (std::size_t p; (p = h.find('%')) != std::string::npos;) h.replace(p, 1, name);
    return "\r\n--=_xcjvnxkbhvfkxzhfdbvzldjhfv\r\nContent-Type: " + std::string(type) + h + lines;
  };
  const std::string b60 = cv::Base64Encode(cvtest::AttachmentBytes(60));
  const std::string b61 = cv::Base64Encode(cvtest::AttachmentBytes(61));
  ASSERT_EQ(b60.size(), 80u);
  // Empty file: the headers, then two empty lines.
  EXPECT_EQ(cv::BuildAttachmentPart(in.Attachments[0], env), expected("application/octet-stream", "empty.bin", "\r\n"));
  // 80 characters: one full line with its break, then the part's own.
  EXPECT_EQ(cv::BuildAttachmentPart(in.Attachments[1], env),
            expected("application/octet-stream", "sixty.bin", b60 + "\r\n\r\n"));
  EXPECT_EQ(cv::BuildAttachmentPart(in.Attachments[2], env),
            expected("application/octet-stream", "BugReport.zip", b61.substr(0, 80) + "\r\n" + b61.substr(80) + "\r\n"));
  // The mixed-case "SHOT.PnG" still gets image/png; the first 60 characters reach just past the
  // content type, so the name and data are not compared.
  EXPECT_EQ(cv::BuildAttachmentPart(in.Attachments[3], env).substr(0, 60),
            expected("image/png", "SHOT.PnG", "").substr(0, 60));
  // A missing file and a blank path both give an empty part, so nothing is added to the message
  // for them.
  EXPECT_EQ(cv::BuildAttachmentPart(in.Attachments[4], env), "");  // missing
  EXPECT_EQ(cv::BuildAttachmentPart("  ", env), "");
  // Decorated names: computer, then time, before the extension.
  cv::TFileNameDecoration both{"PC1", "20240303090507"};
  // Each decoration is joined with "__" before the extension; an empty one is left out.
  EXPECT_NE(cv::BuildAttachmentPart(in.Attachments[2], env, both).find("name=\"BugReport__PC1__20240303090507.zip\""),
            std::string::npos);
  EXPECT_EQ(cv::DecoratedFileName("C:\\t\\Screenshot.png", {"", "20240303090507"}), "Screenshot__20240303090507.png");
  // Without an extension the decoration goes at the end of the name.
  EXPECT_EQ(cv::DecoratedFileName("C:\\t\\README", {"PC1", ""}), "README__PC1");
  fs::remove_all(folder);
}

TEST(MailMessage, NoAttachmentsGoesStraightToTheClosingBoundary) {
  cvtest::TFixedMailEnvironment env;
  const std::string m = cv::BuildMailMessage("x", "r@x.test", "s", "body", {}, env);
  // With no attachments the body runs straight into the closing boundary, and the message ends
  // with the lone "." line.
  EXPECT_NE(m.find("7bit\r\n\r\nbody\r\n--=_xcjvnxkbhvfkxzhfdbvzldjhfv--\r\n."), std::string::npos);
  EXPECT_EQ(m.back(), '.');
}

TEST(MailMessage, SenderForms) {
  struct Case {
    const char* sender;
    const char* header;
    const char* bare;
  } cases[] = {
      {"bugs@kalo.test", "\"Owner\" <bugs@kalo.test>", "bugs@kalo.test"},
      {"\"Kalo Bugs\" <bugs@kalo.test>", "\"Kalo Bugs\" <bugs@kalo.test>", "bugs@kalo.test"},
      // Without the quotes the address is still what the brackets hold.
      {"Kalo Bugs <bugs@kalo.test>", "Kalo Bugs <bugs@kalo.test>", "bugs@kalo.test"},
      {"\"Quoted only\"", "\"Quoted only\"", "\"Quoted only\""},
      // A line break in the sender cannot start a header of its own.
      {"bugs@kalo.test\r\nBcc: x@y", "\"Owner\" <bugs@kalo.test Bcc: x@y>", "bugs@kalo.test Bcc: x@y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    // A bare address gets the owner's quoted name and angle brackets; a form with brackets is
    // kept, and Bare is what the brackets hold, or the whole sender when there are none.
    const cv::TSenderHeader h = cv::BuildSenderHeader(c.sender, "Owner");
    EXPECT_EQ(h.Header, c.header);
    EXPECT_EQ(h.Bare, c.bare);
  }
}

TEST(MailMessage, SingleLineAndDate) {
  // CR LF becomes one space, a tab a space, a run of control bytes one space; bytes above 0x7F are
  // kept.
  EXPECT_EQ(cv::SingleLine("a\r\nb\tc\x01\x02" "d\xE9"), "a b c d\xE9");
  EXPECT_EQ(cv::SingleLine("\r\n"), " ");
  struct Case {
    int offset;
    const char* zone;
  } zones[] = {{60, "+0100"},  {-300, "-0500"}, {600, "+1000"}, {0, "+0000"},   {-180, "-0300"},
               {330, "+0600"}, {270, "+0400"},  {-210, "-0400"}, {-270, "-0400"}, {345, "+0600"}};
  // Offsets are rounded to whole hours, halves to the even hour: 330 minutes (5.5 h) gives +0600,
  // 270 minutes (4.5 h) gives +0400, -210 gives -0400.
  for (const Case& c : zones) {
    const cv::TMailDate d = cvtest::MailDate(2024, 12, 9, 1, 23, 0, 59, c.offset);
    EXPECT_EQ(cv::FormatMailDate(d), std::string("Mon, 9 Dec 2024 23:00:59 ") + c.zone) << c.offset;
  }
}

TEST(MailMessage, WireFormStuffsDotsAndMendsLineBreaks) {
  struct Case {
    const char* message;
    const char* wire;
  } cases[] = {
      {"a\r\n.\r\nb\r\n.", "a\r\n..\r\nb\r\n."},
      {".x\r\n..\r\n.", "..x\r\n...\r\n."},
      {"bare\nlf\rcr\r\n.", "bare\r\nlf\r\ncr\r\n."},
      {"no break at the end.", "no break at the end\r\n."},
      {"x\r\n\r\n.", "x\r\n\r\n."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A line starting with '.' gains a second dot, a bare LF or CR becomes CR LF, and a final "."
    // with no break before it gets one added.
    EXPECT_EQ(cv::SmtpDataText(c.message), c.wire);
  }
}

}  // namespace
