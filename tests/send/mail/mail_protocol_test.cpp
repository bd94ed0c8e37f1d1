// The protocol pieces without a network: the MX query's bytes, the reply parser over
// replies recorded from dnsmasq and made by hand, the end of an SMTP reply and its
// code, the recipients' split and checks, and the mailto link's encoding.
#include <gtest/gtest.h>

#include <string>

#include "ExceptionLog/send/mail/ClientSocket.h"
#include "ExceptionLog/send/mail/MailClient.h"
#include "ExceptionLog/send/mail/MxLookup.h"
#include "ExceptionLog/send/mail/SmtpSession.h"

namespace {

// Converts each pair of hex digits into one byte, so "4141" gives "AA"; a trailing odd digit is
// dropped because the loop needs two characters left, and std::stoi throws on a pair that is not
// hex.
std::string Hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Packs small integers and character literals into a byte string, one char per value, so protocol
// bytes and readable letters can be mixed in one list.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// A reply header: id "AA", the flags, one question and the counts.
std::string Header(int flags, int answers, int authority = 0) {
  // Big-endian fields in DNS header order: the id, the flags, a question count of 1, the answer
  // count, the authority count and an additional count of 0; Header(0x8180, 1) gives 41 41 81 80
  // 00 01 00 01 00 00 00 00.
  return B({0x41, 0x41, flags >> 8, flags & 0xFF, 0, 1, answers >> 8, answers & 0xFF, authority >> 8,
            authority & 0xFF, 0, 0});
}
// Name length 12 + 1 + 3 + 1 + 4 + 1 = 22, then type 15 (MX) and class 1 end the question at 26,
// where the records begin; "one" starts at 12 and "test" at 16, so pointers C0 0C and C0 10 name
// "one.test" and "test".
const std::string kQuestion = B({3, 'o', 'n', 'e', 4, 't', 'e', 's', 't', 0, 0, 15, 0, 1});  // at offset 12

// Each record's owner is a compression pointer to the question name, followed by type, class 1, a
// TTL of 60 and a 16-bit data length taken from data.size().
std::string Record(int type, const std::string& data) {
  return B({0xC0, 12, type >> 8, type & 0xFF, 0, 1, 0, 0, 0, 60, static_cast<int>(data.size()) >> 8,
            static_cast<int>(data.size()) & 0xFF}) +
         data;
}

TEST(MxLookup, QueryBytes) {
  const std::string q = cv::BuildMxQuery("abcd.efghijk");
  // 12 header bytes, 5 + 8 for the labels, the end of the name, type and class.
  EXPECT_EQ(q.size(), 30u);
  // Flags 0x0100 ask for recursion; each label is written as its length followed by its
  // characters.
  EXPECT_EQ(q, B({0x41, 0x41, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd', 7, 'e', 'f', 'g', 'h', 'i', 'j',
                  'k', 0, 0, 15, 0, 1}));
  // A trailing dot must not add an empty label, so both spellings give the same bytes.
  EXPECT_EQ(cv::BuildMxQuery("one.test."), cv::BuildMxQuery("one.test"));
  // The domain is everything after the first '@'; a string with no '@' is returned whole.
  EXPECT_EQ(cv::MailDomainOf("a@b@one.test"), "b@one.test");
  EXPECT_EQ(cv::MailDomainOf("one.test"), "one.test");
  struct Case {
    std::string domain;
    bool valid;
  } domains[] = {{"one.test", true},  {"one.test.", true}, {"", false},       {"one..test", false},
                 {".one", false},     {std::string(63, 'a') + ".test", true},
                 {std::string(64, 'a') + ".test", false}, {std::string(300, 'a'), false}};
  // Labels may hold at most 63 characters, so 63 passes and 64 fails; a name that is empty, starts
  // with a dot or holds an empty label also fails.
  for (const Case& c : domains) EXPECT_EQ(cv::ValidMailDomain(c.domain), c.valid) << c.domain;
}

TEST(MxLookup, RepliesRecordedFromDnsmasq) {
  EXPECT_EQ(cv::ParseMxReply(Hex("414185800001000100000000036f6e65047465737400000f0001c00c000f000100000000000d000a09"
                                 "6c6f63616c686f737400")),
            "localhost");
  EXPECT_EQ(cv::ParseMxReply(Hex("4141858000010001000000000374776f047465737400000f0001c00c000f000100000000000d000a03"
                                 "31323701300130013100")),
            "127.0.0.1");
  // REFUSED, no answer.
  EXPECT_EQ(cv::ParseMxReply(Hex("414181850001000000000000046e6f6d78047465737400000f0001")), "");
}

TEST(MxLookup, RepliesMadeByHand) {
  const std::string mx = Record(15, B({0, 10, 4, 'm', 'a', 'i', 'l', 0xC0, 12}));  // "mail" + pointer to "one.test"
  const std::string cname = Record(5, B({5, 'o', 't', 'h', 'e', 'r', 0xC0, 16}));
  const std::string soa = Record(6, B({2, 'n', 's', 0xC0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0}));
  // Offsets: the record header runs from 26 to 38 and its data starts at 38, so cutting at 40
  // keeps only the preference, and the pointer C0 28 at data offset 40 points to itself.
  struct Case {
    const char* what;
    std::string reply;
    const char* host;
  } cases[] = {
      {"one MX with a pointer into the question", Header(0x8180, 1) + kQuestion + mx, "mail.one.test"},
      {"CNAME then MX", Header(0x8180, 2) + kQuestion + cname + mx, "mail.one.test"},
      {"CNAME only", Header(0x8180, 1) + kQuestion + cname, ""},
      {"SOA only in authority", Header(0x8180, 0, 1) + kQuestion + soa, ""},
      {"NXDOMAIN", Header(0x8183, 1) + kQuestion + mx, ""},
      {"a query, not a response", Header(0x0100, 1) + kQuestion + mx, ""},
      {"another identifier", B({0x42}) + (Header(0x8180, 1) + kQuestion + mx).substr(1), ""},
      {"truncated in the record", (Header(0x8180, 1) + kQuestion + mx).substr(0, 40), ""},
      {"truncated in the header", Header(0x8180, 1).substr(0, 11), ""},
      {"exchange name past its record", Header(0x8180, 1) + kQuestion + Record(15, B({0, 10, 4, 'm', 'a'})) + "il", ""},
      {"pointer loop", Header(0x8180, 1) + kQuestion + Record(15, B({0, 10, 0xC0, 40})), ""},
      {"pointer to itself in the question", Header(0x8180, 1) + B({0xC0, 12, 0, 15, 0, 1}) + mx, ""},
      {"root exchange (no mail)", Header(0x8180, 1) + kQuestion + Record(15, B({0, 0, 0})), ""},
  };
  // Any reply that is not a usable MX answer gives the empty host, whether the flags, the id, the
  // truncation, the pointers or a root exchange is the cause.
  for (const Case& c : cases) EXPECT_EQ(cv::ParseMxReply(c.reply), c.host) << c.what;
}

TEST(MxLookup, NameReaderPositions) {
  // After the question a name "mail" ends in a pointer to offset 12; the trailing 9 shows the
  // reader stops at the pointer and does not read past it.
  const std::string reply = Header(0x8180, 1) + kQuestion + B({4, 'm', 'a', 'i', 'l', 0xC0, 12, 9});
  std::size_t pos = 26;
  std::string name;
  ASSERT_TRUE(cv::ReadDnsName(reply, pos, name));
  EXPECT_EQ(name, "mail.one.test");
  EXPECT_EQ(pos, 33u);  // just past the first pointer
  pos = 12;
  ASSERT_TRUE(cv::ReadDnsName(reply, pos, name));
  EXPECT_EQ(name, "one.test");
  EXPECT_EQ(pos, 22u);  // just past the terminating zero
  // A label of type 01 or 10 is not a name.
  pos = 0;
  // The top bits 01 of 0x40 mark neither a plain label nor a pointer.
  EXPECT_FALSE(cv::ReadDnsName(B({0x40, 'a', 0}), pos, name));
}

TEST(MxLookup, DomainRefusedBeforeAnyQuery) {
  // No server in the list: a valid domain fails only after asking nobody; a bad one
  // fails at once with the same message.
  for (const char* address : {"a@one..test", "a@", "a@one.test"}) {
    try {
      // An empty server list means a valid domain is never queried.
      cv::ResolveMXHost(address, 100, {});
      ADD_FAILURE() << address;
    } catch (const cv::ECorvaneSocketError& e) {
      // For "a@" the domain is empty, so the message quotes an empty name.
      EXPECT_EQ(std::string(e.what()), "Cannot resolve the \"" + cv::MailDomainOf(address) + "\" MX record.");
    }
  }
}

TEST(SmtpReply, EndAndCode) {
  struct Case {
    const char* text;
    bool complete;
    int code;
  } cases[] = {
      {"220 ready\r\n", true, 220},
      {"250-first\r\n250 last\r\n", true, 250},
      {"250-first\r\n", false, 250},
      {"250-first\r\n250 la", false, 250},
      {"220 no line end", false, 220},
      {"250\r\n", true, 250},
      {"hello\r\n", true, -1},
      {"", false, -1},
      {"25", false, 25},
      {"1234567890123\r\n", true, 123456789},
      {"220-a\n220 b\n", true, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A reply is complete once a line ends with a line break and its code is followed by a space
    // or nothing; "-" continues it, and a bare LF also ends a line.
    EXPECT_EQ(cv::SmtpReplyComplete(c.text), c.complete);
    // The code is read from the leading digits, -1 when there are none; thirteen digits yield only
    // the first nine, 123456789.
    EXPECT_EQ(cv::SmtpReplyCode(c.text), c.code);
  }
}

TEST(Recipients, SplitAndCheck) {
  using V = std::vector<std::string>;
  // Commas, semicolons and spaces all separate addresses, and empty pieces are dropped.
  EXPECT_EQ(cv::SplitRecipients("a@x.test, ;b@x.test"), (V{"a@x.test", "b@x.test"}));
  EXPECT_EQ(cv::SplitRecipients(" ; ,, "), V{});
  // A line break separates too: it can never reach "RCPT TO:".
  EXPECT_EQ(cv::SplitRecipients("a@x.test\r\nDATA\r\nb@x.test"), (V{"a@x.test", "DATA", "b@x.test"}));
  EXPECT_TRUE(cv::UsableRecipient("a.b@x.test"));
  // Control bytes, angle brackets, tab, DEL and the empty string all make a recipient unusable.
  for (const char* bad : {"a@x.test>\x01", "<a@x.test", "a>b@x.test", "a\tb@x.test", "a\x7f@x.test", ""})
    EXPECT_FALSE(cv::UsableRecipient(bad)) << bad;
}

TEST(Mailto, Encoding) {
  EXPECT_EQ(cv::MailtoEncode("ab cd"), "ab%20cd");
  // Letters, digits and '-' stay as they are, and so does byte 0xE9; '_', '.', CR, LF, '&', '?',
  // '=', '%' and '"' become %XX escapes.
  EXPECT_EQ(cv::MailtoEncode("x-y_z.\xE9\r\n&?=%\""), "x-y%5Fz%2E\xE9%0D%0A%26%3F%3D%25%22");
  // Recipients are split, encoded and rejoined with commas, so the space inside "b c" becomes %20
  // and the quotes become %22.
  EXPECT_EQ(cv::BuildMailtoLink("a@x.test; b c@y.test,\"q\"@z.test", "Bug 1", "line\r\n"),
            "mailto:a@x.test,b%20c@y.test,%22q%22@z.test?Subject=Bug%201&Body=line%0D%0A");
  // Every "%1" is replaced by the link, while a lone '%' after it stays as it is.
  EXPECT_EQ(cv::MailtoCommandLine("\"C:\\m.exe\" /c \"%1\" %1%", "L"), "\"C:\\m.exe\" /c \"L\" L%");
}

}  // namespace
