// The SMTP sessions against real peers on 127.0.0.1, started by run_with_peers.sh:
// aiosmtpd (AUTH LOGIN, a 550 for local part "refuse", each message saved as it
// arrived), scripted TCP peers for a split greeting, no greeting and an endless
// trickle, and dnsmasq answering MX queries for one.test and two.test.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/send/mail/ClientSocket.h"
#include "ExceptionLog/send/mail/SmtpSession.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An unset variable gives an empty string, which SetUp uses to skip when the peers are not
// running.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
// Reads whitespace-separated numbers and returns the one at position index; with "5001 5002 5003",
// index 1 gives 5002.
std::uint16_t PortOf(const char* name, int index = 0) {
  std::istringstream in(Env(name));
  int port = 0;
  for (int i = 0; i <= index; ++i) in >> port;
  return static_cast<std::uint16_t>(port);
}
// Uses the steady clock, so wall-clock changes cannot distort the measured times.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class MailPeers : public ::testing::Test {
 protected:
  // The server's sessions.log accumulates across tests, so its current size is saved and
  // SessionLines reads only what comes after it; the context is pointed at the fixed environment
  // and the feedback recorder before any send.
  void SetUp() override {
    if (Env("CV_SMTP_PORT").empty()) GTEST_SKIP() << "run through tests/send/mail/run_with_peers.sh";
    spool_ = Env("CV_MAIL_SPOOL");
    logStart_ = cvtest::ReadText(fs::path(spool_) / "sessions.log").size();
    context_.Environment = &env_;
    context_.Feedback = &feedback_;
  }
  // The server's session lines since the test began.
  std::vector<std::string> SessionLines() {
    std::istringstream in(cvtest::ReadText(fs::path(spool_) / "sessions.log").substr(logStart_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The content the server saved for a recipient.
  std::string Saved(const std::string& recipient) {
    // Saved files are named with a counter, a dash and the recipient followed by ".eml"; the size
    // check leaves room for that prefix.
    for (const auto& entry : fs::directory_iterator(spool_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > recipient.size() + 4 && name.find("-" + recipient + ".eml") != std::string::npos)
        return cvtest::ReadText(entry.path());
    }
    // A readable marker in place of an empty string makes a failed EXPECT_EQ show which recipient
    // had no file.
    return "<nothing saved for " + recipient + ">";
  }
  // The message the session composed, as the server must have stored it: without
  // the end mark, doubled dots taken away again.
  std::string Composed(const cvtest::TGoldenInputs& in, const std::string& recipient) {
    // The message is rebuilt from the same inputs and sender header the session used, so it can be
    // compared byte for byte.
    const cv::TSenderHeader from = cv::BuildSenderHeader(in.Sender, env_.OwnerName());
    std::string m = cv::BuildMailMessage(from.Header, recipient, in.Subject, in.Body, in.Attachments, env_);
    m.pop_back();
    return m;
  }

  std::string spool_;
  std::size_t logStart_ = 0;
  cvtest::TFixedMailEnvironment env_;
  cvtest::TFeedbackRecorder feedback_;
  cv::TMailContext context_;
};

TEST_F(MailPeers, TwoRecipientsTwoAuthenticatedSessionsInOrder) {
  cvtest::TGoldenInputs in(fs::temp_directory_path() / "cv_mail_auth");
  const auto start = Clock::now();
  EXPECT_TRUE(cv::SendMailToRecipients(false, in.Sender, "127.0.0.1", in.Attachments, in.Body, in.Subject,
                                       "a@x.test, ;b@x.test", "tester", "s3cret!", PortOf("CV_SMTP_PORT"), context_));
  const long long ms = MsSince(start);
  std::printf("two sessions with AUTH: %lld ms\n", ms);
  // Each reply ends at its final line: no quiet second per reply (7 or more a session).
  EXPECT_LT(ms, 5000);
  // The streamed message is only evaluated when the check fails, that is when Warnings is not
  // empty, so index 0 exists.
  EXPECT_TRUE(feedback_.Warnings.empty()) << feedback_.Warnings[0];
  // Both sessions together end in exactly one close of the feedback.
  EXPECT_EQ(feedback_.Closed, 1);
  const std::vector<std::string> expected = {"EHLO", "AUTH LOGIN ok", "RCPT a@x.test", "DATA 001-a@x.test.eml from bugs@kalo.test",
                                             "EHLO", "AUTH LOGIN ok", "RCPT b@x.test", "DATA 002-b@x.test.eml from bugs@kalo.test"};
  std::vector<std::string> lines = SessionLines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The spool's counter depends on the order the tests ran in.
    if (lines[i].rfind("DATA ", 0) == 0) lines[i].replace(5, 3, expected[i].substr(5, 3));
    EXPECT_EQ(lines[i], expected[i]);
  }
  // The "." line of the body arrived intact, the message whole.
  EXPECT_EQ(Saved("a@x.test"), Composed(in, "a@x.test"));
  EXPECT_EQ(Saved("b@x.test"), Composed(in, "b@x.test"));
  // The lone "." line and the line that starts with a dot must arrive unchanged, which shows the
  // dot-stuffing was undone.
  EXPECT_NE(Saved("a@x.test").find("\r\n.\r\nAfter the full stop\r\n.leading dot\r\n"), std::string::npos);
}

TEST_F(MailPeers, WithoutUserAndPasswordHeloAndNoAuth) {
  cvtest::TGoldenInputs in(fs::temp_directory_path() / "cv_mail_helo");
  // An empty user and password select HELO without AUTH.
  EXPECT_TRUE(cv::SendMailToRecipients(false, in.Sender, "127.0.0.1", {}, "plain body", "s", "c@x.test", "", "",
                                       PortOf("CV_SMTP_PORT"), context_));
  const std::vector<std::string> lines = SessionLines();
  // HELO, the single RCPT and the DATA line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HELO");
  EXPECT_EQ(lines[1], "RCPT c@x.test");
}

TEST_F(MailPeers, WrongPasswordWarnsWithTheReplyAndNoPassword) {
  const std::string password = "not-the-Secret";
  context_.TimeoutMs = 5000;
  EXPECT_FALSE(cv::SendMailToRecipients(false, "bugs@kalo.test", "127.0.0.1", {}, "b", "s", "e@x.test", "tester",
                                        password, PortOf("CV_SMTP_PORT"), context_));
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  const std::string& w = feedback_.Warnings[0];
  // The warning starts with level 5 and the "[SMTP]" tag, carries the transcript with the 535
  // reply, and holds the password neither in plain text nor in Base64, only the mask.
  EXPECT_EQ(w.rfind("5 [SMTP] Connected to 127.0.0.1 port ", 0), 0u) << w;
  EXPECT_NE(w.find("\r\n535 "), std::string::npos) << w;
  EXPECT_NE(w.find("AUTH LOGIN\r\n"), std::string::npos) << w;
  EXPECT_EQ(w.find(password), std::string::npos) << w;
  EXPECT_EQ(w.find(cv::Base64Encode(password)), std::string::npos) << w;
  EXPECT_NE(w.find("********\r\n"), std::string::npos) << w;
  const std::vector<std::string> lines = SessionLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "AUTH LOGIN refused");
}

TEST_F(MailPeers, RefusedRecipientDoesNotStopTheNext) {
  EXPECT_TRUE(cv::SendMailToRecipients(false, "Kalo Bugs <bugs@kalo.test>", "127.0.0.1", {}, "b", "s",
                                       "refuse@x.test; d@x.test", "", "", PortOf("CV_SMTP_PORT"), context_));
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  EXPECT_NE(feedback_.Warnings[0].find("RCPT TO:<refuse@x.test>\r\n550 No such user here"), std::string::npos)
      << feedback_.Warnings[0];
  const std::vector<std::string> lines = SessionLines();
  // The refused recipient still appears in the log, and the fifth line is the DATA line of the
  // accepted one.
  ASSERT_EQ(lines.size(), 5u);
  // The sender's address alone follows "MAIL FROM:", not its display name.
  EXPECT_NE(lines[4].find("from bugs@kalo.test"), std::string::npos) << lines[4];
  EXPECT_NE(Saved("d@x.test").find("From: Kalo Bugs <bugs@kalo.test>\r\n"), std::string::npos);
}

TEST_F(MailPeers, RecipientWithCommandsInsideIsRefused) {
  EXPECT_TRUE(cv::SendMailToRecipients(false, "bugs@kalo.test", "127.0.0.1", {}, "b", "s",
                                       "f@x.test>\x01RSET; g@x.test\r\nDATA", "", "", PortOf("CV_SMTP_PORT"), context_));
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  // The control byte appears as a space in the warning.
  EXPECT_EQ(feedback_.Warnings[0], "5 [SMTP] Invalid recipient address: \"f@x.test> RSET\".");
  // "DATA" on a line of its own is an address of its own, never a command.
  const std::vector<std::string> lines = SessionLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RCPT g@x.test"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RCPT DATA"), lines.end());
}

TEST_F(MailPeers, ScriptedPeers) {
  // CV_PEER_PORTS lists three ports in the order split greeting, silent, trickle; CV_CLOSED_PORT
  // has no listener.
  const std::uint16_t twoPackets = PortOf("CV_PEER_PORTS", 0), silent = PortOf("CV_PEER_PORTS", 1),
                      trickle = PortOf("CV_PEER_PORTS", 2), closed = PortOf("CV_CLOSED_PORT");
  struct Case {
    const char* what;
    std::uint16_t port;
    std::uint32_t timeoutMs;
    std::string error;        // the message's start; empty: connects
    long long maxMs;
  } cases[] = {
      {"greeting in two packets", twoPackets, 5000, "", 1400},
      {"no greeting", silent, 1500,
       "Socket timeout.\r\nSocket log:\r\nConnected to 127.0.0.1 port " + std::to_string(silent) + "\r\n", 3500},
      {"endless trickle", trickle, 1500, "Socket timeout.\r\nSocket log:\r\nConnected to 127.0.0.1 port ", 3500},
      {"closed port", closed, 1500, "Connection error: \"", 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    std::string error, transcript;
    try {
      cv::TCorvaneClientSMTP smtp("127.0.0.1", c.port, true, c.timeoutMs);
      smtp.Connect();
      transcript = smtp.Transcript;
    } catch (const cv::ECorvaneSocketError& e) {
      error = e.what();
    }
    const long long ms = MsSince(start);
    // Each time-out of 1500 ms must end the attempt well before 3500 ms, even when the peer keeps
    // trickling.
    EXPECT_LT(ms, c.maxMs);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(transcript, "Connected to 127.0.0.1 port " + std::to_string(c.port) +
                                "\r\n220-peer.test first part\r\n220 peer.test second part\r\n");
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
    if (c.port == silent) {
      // For the silent peer the whole message must match, so the log holds only the connection
      // line.
      EXPECT_EQ(error, c.error);  // only the connection line
    }
  }
  // The session turns the same failure into its warning and a false result.
  context_.TimeoutMs = 1000;
  // The same silent peer through a full session must give false and exactly one warning holding
  // the socket error and log.
  EXPECT_FALSE(cv::SendMailSMTP("bugs@kalo.test", "127.0.0.1", {}, "b", "s", "h@x.test", "", "", silent, context_));
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  EXPECT_EQ(feedback_.Warnings[0], "5 [SMTP] Socket timeout.\r\nSocket log:\r\nConnected to 127.0.0.1 port " +
                                       std::to_string(silent) + "\r\n");
}

TEST_F(MailPeers, DirectDeliveryToTheMailExchangers) {
  // MX queries go only to the local dnsmasq on its test port.
  context_.DnsServers = {{"127.0.0.1", PortOf("CV_DNS_PORT")}};
  context_.TimeoutMs = 3000;
  // In direct mode the relay host is never contacted and user and password go unused, so
  // "unused.invalid" never appears.
  EXPECT_TRUE(cv::SendMailToRecipients(true, "bugs@kalo.test", "unused.invalid", {}, "b", "s",
                                       "a@one.test; b@nomx.test; c@two.test", "tester", "s3cret!",
                                       PortOf("CV_SMTP_PORT"), context_));
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  // Only nomx.test fails to resolve, and a.one.test and c.two.test are still delivered.
  EXPECT_EQ(feedback_.Warnings[0], "5 [SMTP] Cannot resolve the \"nomx.test\" MX record.");
  const std::vector<std::string> lines = SessionLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "HELO");  // direct delivery never authenticates
  EXPECT_EQ(lines[1], "RCPT a@one.test");
  EXPECT_EQ(lines[3], "HELO");
  EXPECT_EQ(lines[4], "RCPT c@two.test");
  // One resolving status is reported for each of the three recipient domains.
  EXPECT_EQ(std::count(feedback_.Statuses.begin(), feedback_.Statuses.end(), cv::TCustomText::ResolvingStatus), 3);

  // dnsmasq was asked for these domains and nothing else (the start script's probe aside).
  std::set<std::string> asked;
  // Takes the name after "query[...] " up to the next space on each dnsmasq log line that records
  // a query.
  std::istringstream log(cvtest::ReadText(Env("CV_DNS_LOG")));
  for (std::string line; std::getline(log, line);) {
    const std::size_t q = line.find("query[");
    if (q == std::string::npos) continue;
    const std::size_t name = line.find("] ", q) + 2;
    asked.insert(line.substr(name, line.find(' ', name) - name));
  }
  asked.erase("ready.test");
  EXPECT_EQ(asked, (std::set<std::string>{"one.test", "nomx.test", "two.test"}));
}

}  // namespace
