// A fault's report delivered by SMTP from the test host to the peers that
// tests/send/mail/run_with_peers.sh started on 127.0.0.1: aiosmtpd (CV_SMTP_PORT,
// messages in CV_MAIL_SPOOL), a peer that never greets (the second of CV_PEER_PORTS)
// and a port where nothing listens (CV_CLOSED_PORT).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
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

std::string SilentPort() {
  const std::string ports = Env("CV_PEER_PORTS");
  const std::size_t first = ports.find(' ');
  return ports.substr(first + 1, ports.find(' ', first + 1) - first - 1);
}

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

TEST(Delivery, ARetryRunsTheChannelAgainAndWithoutTheOptionsNothingIsShown) {
  ClearSpool();
  // Two retries of a refused port: three tries, three error notifications; SendOptions
  // without bit 1: no box.
  const TDeliverRun d = Deliver(Env("CV_CLOSED_PORT"), "0x10", "2");
  EXPECT_EQ(Starting(d.Run.Events, "error|"), (std::vector<std::string>{"error|5", "error|5", "error|5"}));
  EXPECT_TRUE(d.Boxes.empty());
  EXPECT_EQ(KeptArchives(d.Run.Folder), std::vector<std::string>{"BugReport.zip"});
}

}  // namespace
