// A fault's report delivered by SMTP from the test host to the peers that
// tests/send/mail/run_with_peers.sh started on 127.0.0.1: aiosmtpd (CV_SMTP_PORT,
// messages in CV_MAIL_SPOOL), a peer that never greets (the second of CV_PEER_PORTS)
// and a port where nothing listens (CV_CLOSED_PORT).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/handling/host_run.h"

namespace {

using namespace host_run;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  char text[1024] = {};
  return GetEnvironmentVariableA(name, text, sizeof text) != 0 ? text : "";
}

// The scripted peers' ports: 1 never greets, 3 stops reading after DATA's "354".
std::string PeerPort(int index) {
  std::istringstream ports(Env("CV_PEER_PORTS"));
  std::string port;
  for (int i = 0; i <= index; ++i) ports >> port;
  return port;
}
std::string SilentPort() { return PeerPort(1); }

std::vector<std::string> SpoolMessages() {
  std::vector<std::string> messages;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Env("CV_MAIL_SPOOL"), ec))
    if (entry.path().extension() == ".eml") messages.push_back(ReadText(entry.path().string()));
  return messages;
}

void ClearSpool() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Env("CV_MAIL_SPOOL"), ec)) fs::remove(entry.path(), ec);
}

// The report's files left in the process's temporary folder.
std::vector<std::string> LeftInTemp(const std::string& folder) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder + "\\temp", ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && (name == "BugReport.zip" || name == "corvane_host_deliver.cvf"))
      left.push_back(name);
  }
  return left;
}

std::vector<std::string> KeptArchives(const std::string& folder) {
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".zip") kept.push_back(entry.path().filename().string());
  return kept;
}

struct TDeliverRun {
  TRun Run;
  long HandledMs = -1;
  std::vector<std::string> Boxes;
};

// Runs the deliver scenario with its environment; keepFolder keeps what an earlier run
// left in the run folder (its kept archives).
TDeliverRun Deliver(const std::string& port, const char* send = nullptr, const char* retries = nullptr,
                    const char* timeoutMs = nullptr, bool keepFolder = false) {
  SetEnvironmentVariableA("CV_DELIVER_PORT", port.c_str());
  SetEnvironmentVariableA("CV_DELIVER_SEND", send);
  SetEnvironmentVariableA("CV_DELIVER_RETRIES", retries);
  SetEnvironmentVariableA("CV_DELIVER_TIMEOUT_MS", timeoutMs);
  SetEnvironmentVariableA("CV_HOST_TEMP", (RunFolder("deliver", "deliver") + "\\temp").c_str());
  if (keepFolder) {
    std::error_code ec;
    for (const char* file : {"\\trace.txt", "\\events.txt"}) fs::remove(RunFolder("deliver", "deliver") + file, ec);
  }
  TDeliverRun d;
  d.Run = RunHost("deliver", "deliver", keepFolder);
  SetEnvironmentVariableA("CV_HOST_TEMP", nullptr);
  for (const std::string& line : d.Run.Trace) {
    if (line.rfind("handled_ms|", 0) == 0) d.HandledMs = std::stol(line.substr(11));
    if (line.rfind("box|", 0) == 0) d.Boxes.push_back(line.substr(4));
  }
  return d;
}

const char kSentText[] = "The message was sent successfully.";
const char kFailedText[] = "Sorry, sending the message didn't work.";

TEST(Delivery, AReportGoesToTheServerAndNothingStaysBehind) {
  ClearSpool();
  const TDeliverRun d = Deliver(Env("CV_SMTP_PORT"));
  EXPECT_EQ(d.Run.ExitCode, 0u);
  const std::vector<std::string> messages = SpoolMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Subject: Kalo fault"), std::string::npos);
  EXPECT_NE(messages[0].find("A fault in Kalo."), std::string::npos);
  EXPECT_NE(messages[0].find("filename=\"BugReport.zip\""), std::string::npos);
  EXPECT_EQ(d.Boxes, std::vector<std::string>{kSentText});
  // Saving the log (2, 3), then sending by e-mail (4, 5).
  EXPECT_EQ(Starting(d.Run.Events, "action|"),
            (std::vector<std::string>{"action|2", "action|3", "action|4", "action|5"}));
  EXPECT_TRUE(Starting(d.Run.Events, "error|").empty());
  EXPECT_TRUE(LeftInTemp(d.Run.Folder).empty());
  EXPECT_TRUE(KeptArchives(d.Run.Folder).empty());
}

TEST(Delivery, TheProgressWindowShowsTheSessionAndGoesWithIt) {
  // SendOptions bits 0 (progress), 1 (outcome box) and 4; the server holds its last
  // reply 3 s, time enough to see the window's status lines.
  ClearSpool();
  SetEnvironmentVariableA("CV_DELIVER_TO", "slow@one.test");
  const TDeliverRun d = Deliver(Env("CV_SMTP_PORT"), "0x13");
  SetEnvironmentVariableA("CV_DELIVER_TO", nullptr);
  EXPECT_EQ(SpoolMessages().size(), 1u);
  const std::vector<std::string> status = Starting(d.Run.Trace, "progress|");
  EXPECT_NE(std::find(status.begin(), status.end(), "progress|Message 1/1: Sending message..."), status.end())
      << ::testing::PrintToString(status);
  // The outcome box came after the window had gone: the box was the only window found.
  EXPECT_EQ(d.Boxes, std::vector<std::string>{kSentText});
}

TEST(Delivery, AFailedReportIsToldAndItsArchiveKeptUnderItsOwnName) {
  ClearSpool();
  // A refused port, then a server that never greets (bounded by a 2 s time-out), both
  // into the same log folder: the second archive must not replace the first.
  const TDeliverRun refused = Deliver(Env("CV_CLOSED_PORT"));
  EXPECT_EQ(refused.Boxes, std::vector<std::string>{kFailedText});
  EXPECT_EQ(Starting(refused.Run.Events, "error|"), std::vector<std::string>{"error|5"});
  EXPECT_EQ(KeptArchives(refused.Run.Folder), std::vector<std::string>{"BugReport.zip"});
  EXPECT_TRUE(LeftInTemp(refused.Run.Folder).empty());

  const TDeliverRun silent = Deliver(SilentPort(), nullptr, nullptr, "2000", true);
  EXPECT_EQ(silent.Boxes, std::vector<std::string>{kFailedText});
  EXPECT_GE(silent.HandledMs, 1900);
  EXPECT_LT(silent.HandledMs, 20000);
  const std::vector<std::string> kept = KeptArchives(silent.Run.Folder);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "BugReport.zip");
  EXPECT_EQ(kept[1].rfind("BugReport__", 0), 0u) << kept[1];
  EXPECT_TRUE(LeftInTemp(silent.Run.Folder).empty());
  EXPECT_TRUE(SpoolMessages().empty());
}

TEST(Delivery, APeerThatStopsReadingCannotHoldTheSendLongerThanTheTimeOut) {
  // 4 MB that do not compress: more than the buffers between the two sockets hold.
  const std::string big = WindowsPath(std::string(CV_HOST_DIR) + "/runs/deliver_big.bin");
  {
    std::ofstream out(big, std::ios::binary);
    std::mt19937 random(7);
    std::vector<std::uint32_t> block(1 << 20);
    for (auto& v : block) v = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
  }
  SetEnvironmentVariableA("CV_DELIVER_ATTACH", big.c_str());
  const TDeliverRun d = Deliver(PeerPort(3), nullptr, nullptr, "2000");
  SetEnvironmentVariableA("CV_DELIVER_ATTACH", nullptr);
  EXPECT_EQ(d.Boxes, std::vector<std::string>{kFailedText});
  const std::vector<std::string> kept = KeptArchives(d.Run.Folder);
  EXPECT_EQ(kept, std::vector<std::string>{"BugReport.zip"});
  EXPECT_GT(fs::file_size(d.Run.Folder + "\\BugReport.zip"), 4000000u);
  EXPECT_TRUE(LeftInTemp(d.Run.Folder).empty());
  // From the send's start to its failure: the time-out and the message's making, not
  // the peer's two minutes.
  ASSERT_EQ(Starting(d.Run.Trace, "action|4|").size(), 1u);
  ASSERT_EQ(Starting(d.Run.Trace, "action|5|").size(), 1u);
  const unsigned long long sendStart = std::stoull(Fields(Starting(d.Run.Trace, "action|4|")[0]).back());
  const unsigned long long sendEnd = std::stoull(Fields(Starting(d.Run.Trace, "action|5|")[0]).back());
  EXPECT_LT(sendEnd - sendStart, 30000u);
  fs::remove(big);
}

TEST(Delivery, WithTheProgressWindowASessionsFailureIsShownInAnErrorBox) {
  // SendOptions bits 0, 1 and 4 and a refused port: the session's warning in an
  // "Error." box, then the outcome. Without bit 0 (the other tests) only the outcome.
  const TDeliverRun d = Deliver(Env("CV_CLOSED_PORT"), "0x13");
  ASSERT_EQ(d.Boxes.size(), 2u);
  EXPECT_EQ(d.Boxes[0].rfind("[SMTP] ", 0), 0u) << d.Boxes[0];
  EXPECT_EQ(d.Boxes[1], kFailedText);
}

TEST(Delivery, ARetryRunsTheChannelAgainAndWithoutTheOptionsNothingIsShown) {
  ClearSpool();
  // Two retries of a refused port: three tries, three error notifications; SendOptions
  // without bit 1: no box.
  const TDeliverRun d = Deliver(Env("CV_CLOSED_PORT"), "0x10", "2");
  EXPECT_EQ(Starting(d.Run.Events, "error|"), (std::vector<std::string>{"error|5", "error|5", "error|5"}));
  EXPECT_TRUE(d.Boxes.empty());
  EXPECT_EQ(KeptArchives(d.Run.Folder), std::vector<std::string>{"BugReport.zip"});
}

// The times (GetTickCount64) the host noted for a trace entry, in order.
std::vector<unsigned long long> Ticks(const std::vector<std::string>& trace, const std::string& prefix) {
  std::vector<unsigned long long> ticks;
  for (const std::string& line : Starting(trace, prefix)) ticks.push_back(std::stoull(Fields(line).back()));
  return ticks;
}

TEST(Delivery, OnASendThreadTheProgramGoesOnAndItsEndWaitsForTheReport) {
  // The server holds its reply to the final "." 3 s ("slow"); SendOptions bits 4 and 7.
  for (const char* clicks : {"1", "2"}) {
    SCOPED_TRACE(clicks);
    const std::size_t faults = clicks[0] == '2' ? 2 : 1;
    ClearSpool();
    SetEnvironmentVariableA("CV_DELIVER_TO", "slow@one.test");
    SetEnvironmentVariableA("CV_DELIVER_CLICKS", clicks);
    const TDeliverRun d = Deliver(Env("CV_SMTP_PORT"), "0x90");
    SetEnvironmentVariableA("CV_DELIVER_TO", nullptr);
    SetEnvironmentVariableA("CV_DELIVER_CLICKS", nullptr);
    EXPECT_EQ(d.Run.ExitCode, 0u);
    EXPECT_EQ(SpoolMessages().size(), faults);
    // Each report finished on its thread (its after event ran) before the process
    // ended, the last one after the program had closed its window.
    const std::vector<unsigned long long> before = Ticks(d.Run.Trace, "action|2|");
    const std::vector<unsigned long long> after = Ticks(d.Run.Trace, "action|5|");
    const std::vector<unsigned long long> closed = Ticks(d.Run.Trace, "window_closed|");
    ASSERT_EQ(after.size(), faults);
    ASSERT_EQ(before.size(), faults);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_GT(after.back(), closed[0]);
    // The second fault's handling began only once the first report was sent.
    if (faults == 2) {
      EXPECT_GE(before[1], after[0]);
    }
    EXPECT_TRUE(LeftInTemp(d.Run.Folder).empty());
  }
}

TEST(Delivery, ARestartOrAnUncaughtExceptionWaitsForTheReportOnItsWay) {
  // The server holds its last reply 3 s; the report goes on a send thread.
  struct Case {
    const char* name;
    const char* variable;
    DWORD exitCode;
  } cases[] = {{"restart", "CV_DELIVER_RESTART", 1}, {"uncaught", "CV_DELIVER_UNCAUGHT", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearSpool();
    SetEnvironmentVariableA("CV_DELIVER_TO", "slow@one.test");
    SetEnvironmentVariableA(c.variable, "1");
    const TDeliverRun d = Deliver(Env("CV_SMTP_PORT"), "0x90");
    SetEnvironmentVariableA(c.variable, nullptr);
    SetEnvironmentVariableA("CV_DELIVER_TO", nullptr);
    EXPECT_EQ(d.Run.ExitCode, c.exitCode);
    EXPECT_EQ(SpoolMessages().size(), 1u);
    // The report finished (its after event) before the process ended.
    const std::vector<unsigned long long> after = Ticks(d.Run.Trace, "action|5|");
    ASSERT_EQ(after.size(), 1u);
    if (std::string(c.name) == "restart") {
      // The new process started once, after the report had gone.
      for (int i = 0; i < 100 && Ticks(ReadLines(d.Run.Folder + "\\trace.txt"), "restarted|").empty(); ++i) Sleep(100);
      const std::vector<unsigned long long> restarted = Ticks(ReadLines(d.Run.Folder + "\\trace.txt"), "restarted|");
      ASSERT_EQ(restarted.size(), 1u);
      EXPECT_GT(restarted[0], after[0]);
    }
  }
}

TEST(Delivery, AnEndThatCannotWaitKeepsTheUnfinishedReportsArchive) {
  // A server that never greets, a 30 s reply time-out, and an end that waits 1 s: the
  // program ends on time, the report never finished and its archive is kept.
  SetEnvironmentVariableA("CV_DELIVER_END_WAIT_MS", "1000");
  const ULONGLONG start = GetTickCount64();
  const TDeliverRun d = Deliver(SilentPort(), "0x90");
  const ULONGLONG lasted = GetTickCount64() - start;
  SetEnvironmentVariableA("CV_DELIVER_END_WAIT_MS", nullptr);
  EXPECT_EQ(d.Run.ExitCode, 0u);
  EXPECT_EQ(Starting(d.Run.Events, "action|4").size(), 1u);
  EXPECT_TRUE(Starting(d.Run.Events, "action|5").empty());
  EXPECT_LT(lasted, 25000u);
  // It counts as not sent: its archive is kept beside the log (BehaviourOptions bit 5).
  EXPECT_EQ(KeptArchives(d.Run.Folder), std::vector<std::string>{"BugReport.zip"});
}

}  // namespace
