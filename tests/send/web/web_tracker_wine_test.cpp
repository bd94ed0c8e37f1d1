// The Mantis submitter under Wine against tracker_standin.py, a stand-in serving
// pages after Mantis's templates (Mantis itself is not packaged here): each case resets
// the stand-in to a scenario, files one report and checks the result code, the
// recorded warning and the issues left. The requests of all cases, with their fields
// in order and the files' sizes and CRCs, are compared with a golden transcript
// (CV_REBASE_GOLDEN=1 writes it anew; a person checks the change against the flow).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "ExceptionLog/send/web/TrackerReport.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The stand-in's control pages, over a connection of our own.
std::string Control(const std::string& page, const cv::TFormFields& fields = {}) {
  cv::THTTPConnection c("http://127.0.0.1/:" + Env("CV_TRACKER_PORT"), "");
  c.SetRequest(page, fields.empty() ? cv::hmGet : cv::hmPostForm);
  for (const auto& [name, value] : fields) c.AddField(name, value);
  cv::THTTPResponse r;
  if (!c.Execute(r, false)) return "control failed: " + r.ErrorText;
  return r.Body;
}

// The transcript, "<nl>" standing for the line breaks inside a request, against the
// tracker's golden one (rewritten instead with CV_REBASE_GOLDEN set).
void ExpectGoldenTranscript(const std::string& transcript, const std::string& tracker) {
  std::string lines;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (transcript.compare(i, 4, "<nl>") == 0) {
      lines += '\n';
      i += 3;
    } else {
      lines += transcript[i];
    }
  }
  const fs::path golden = fs::path(CV_TEST_DATA_DIR) / "trackers" / (tracker + "_transcript.txt");
  if (std::getenv("CV_REBASE_GOLDEN") != nullptr) cvtest::WriteBytes(golden, lines);
  EXPECT_EQ(lines, cvtest::ReadText(golden));
}

struct TMantisCase {
  const char* Name;
  const char* Scenario;
  bool RefreshLogin;
  const char* Password;
  const char* Project;
  bool Attachment;
  int Code;
  const char* Issues;  // the stand-in's issues afterwards, line breaks as blanks
};

// The fault every flow reports; each test adds what its tracker asks for.
cv::TTrackerReport StandInReport(const char* password, const std::string& attachment) {
  cv::TTrackerReport report;
  report.Version = "1.0";
  report.ExceptionClass = "EAccessViolation";
  report.Message = "Access violation at address 00000010.";
  report.BugId = "1A2B";
  report.Login = "tester";
  report.Password = password;
  report.AssignedTo = "developer";
  report.Attachment = attachment;
  return report;
}

TEST(MantisStandIn, Flows) {
  if (Env("CV_TRACKER_PORT").empty()) GTEST_SKIP() << "run through tests/send/web/run_web_peers.sh";
  const fs::path attachment = fs::temp_directory_path() / "cv_tracker_BugReport.zip";
  cvtest::WriteBytes(attachment, cvtest::AttachmentBytes(5000));
  const std::string kept = R"(x = 5 and &amp;lt; kept\r\nsecond line)";
  const TMantisCase cases[] = {
      {"new issue with the report attached", "empty", false, "s3cret p@ss", "Kalo", true, 0,
       "100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access violation at address 00000010.\n"},
      {"new issue without attachment", "empty", false, "s3cret p@ss", "kalo", false, 0,
       "100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access violation at address 00000010.\n"},
      {"count 41 raised to 42, description unchanged", "count41", false, "s3cret p@ss", "Kalo", true, 0, nullptr},
      {"count 9999 left alone", "count9999", false, "s3cret p@ss", "Kalo", true, 0, nullptr},
      {"closed issue", "closed", false, "s3cret p@ss", "Kalo", true, 1, nullptr},
      {"same class, other identifier: a new issue", "other", false, "s3cret p@ss", "Kalo", true, 0,
       "12|50|[v1.0 - 3]: EAccessViolation (FFFF)|other\n100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access "
       "violation at address 00000010.\n"},
      {"login answered by Refresh", "empty", true, "s3cret p@ss", "Kalo", false, 0,
       "100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access violation at address 00000010.\n"},
      {"wrong password", "empty", false, "wrong", "Kalo", true, 3, "\n"},
      {"unknown project", "empty", false, "s3cret p@ss", "Nothing", true, 4, "\n"},
      {"search refused", "searchbroken", false, "s3cret p@ss", "Kalo", true, 5, "\n"},
      {"new issue refused", "insertrefused", false, "s3cret p@ss", "Kalo", true, 6, "\n"},
      {"update refused", "modifyrefused", false, "s3cret p@ss", "Kalo", true, 7, nullptr},
  };
  const std::string expectedIssues41 = "41|50|[v1.0 - 42]: EAccessViolation (1A2B)|" + kept + "\n";
  const std::string expectedIssues9999 = "7|50|[v1.0 - 9999]: EAccessViolation (1A2B)|" + kept + "\n";
  const std::string expectedClosed = "41|90|[v1.0 - 41]: EAccessViolation (1A2B)|" + kept + "\n";
  std::string transcript;
  for (const TMantisCase& k : cases) {
    SCOPED_TRACE(k.Name);
    ASSERT_EQ(Control("_control/reset", {{"scenario", k.Scenario}, {"refresh", k.RefreshLogin ? "1" : "0"}}),
              "reset");
    cv::TTrackerReport report = StandInReport(k.Password, k.Attachment ? attachment.string() : std::string());
    report.Project = k.Project;
    cvtest::TFeedbackRecorder feedback;
    const cv::TTrackerSendResult r =
        cv::SendWebTracker(6, "http://127.0.0.1/mantis/:" + Env("CV_TRACKER_PORT"), "", report, feedback);
    EXPECT_EQ(r.Code, k.Code) << r.ErrorText;
    const std::string issues = Control("_control/issues");
    if (k.Issues != nullptr) {
      EXPECT_EQ(issues, k.Issues);
    } else if (std::string(k.Scenario) == "count41") {
      EXPECT_EQ(issues, expectedIssues41);
    } else if (std::string(k.Scenario) == "modifyrefused") {
      EXPECT_EQ(issues, expectedClosed.substr(0, 3) + "50" + expectedClosed.substr(5));
    } else if (std::string(k.Scenario) == "count9999") {
      EXPECT_EQ(issues, expectedIssues9999);
    } else {
      EXPECT_EQ(issues, expectedClosed);
    }
    if (cv::TrackerDelivered(k.Code)) {
      EXPECT_TRUE(feedback.Warnings.empty());
    } else {
      ASSERT_EQ(feedback.Warnings.size(), 1u);
      EXPECT_EQ(feedback.Warnings[0], "9 [Tracker] " + std::string(cv::TrackerResultDefaultText(k.Code)));
    }
    // the conversation's progress: connecting first, disconnected last
    ASSERT_FALSE(feedback.Statuses.empty());
    EXPECT_EQ(feedback.Statuses.front(), cv::TCustomText::ConnectingStatus);
    EXPECT_EQ(feedback.Statuses.back(), cv::TCustomText::DisconnectedStatus);
    transcript += "## " + std::string(k.Name) + "\n" + Control("_control/transcript") + "\n";
  }
  fs::remove(attachment);
  ExpectGoldenTranscript(transcript, "mantis");
}

}  // namespace

namespace {

struct TBugzillaCase {
  const char* Name;
  const char* Scenario;
  const char* Password;
  bool Attachment;
  int Code;
  const char* Issues;
};

TEST(BugzillaStandIn, Flows) {
  if (Env("CV_TRACKER_PORT").empty()) GTEST_SKIP() << "run through tests/send/web/run_web_peers.sh";
  const fs::path attachment = fs::temp_directory_path() / "cv_tracker_bz_BugReport.zip";
  cvtest::WriteBytes(attachment, cvtest::AttachmentBytes(3000));
  const std::string kept = R"(x = 5 and &amp;lt; kept\r\nsecond line)";
  const std::string created = "100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access violation at address 00000010.\n";
  const std::string other = "12|50|[v1.0 - 3]: EAccessViolation (FFFF)|other\n";
  const std::string issue41 = "41|50|[v1.0 - 42]: EAccessViolation (1A2B)|" + kept + "\n";
  const TBugzillaCase cases[] = {
      {"new issue, report attached", "empty", "s3cret p@ss", true, 0, nullptr},
      {"new issue, nothing to attach", "empty", "s3cret p@ss", false, 0, nullptr},
      {"count 41 raised to 42", "count41", "s3cret p@ss", true, 0, nullptr},
      {"the same fault ranked second", "relevance", "s3cret p@ss", true, 0, nullptr},
      {"same class, other identifier: a new issue", "other", "s3cret p@ss", true, 0, nullptr},
      {"count 9999 left alone", "count9999", "s3cret p@ss", true, 0, nullptr},
      {"closed issue", "closed", "s3cret p@ss", true, 1, nullptr},
      {"wrong password", "empty", "wrong", true, 3, "\n"},
  };
  std::string transcript;
  for (const TBugzillaCase& k : cases) {
    SCOPED_TRACE(k.Name);
    ASSERT_EQ(Control("_control/reset", {{"scenario", k.Scenario}}), "reset");
    cv::TTrackerReport report = StandInReport(k.Password, k.Attachment ? attachment.string() : std::string());
    report.Project = "Kalo";
    report.AssignedTo = "developer@kalo.test";
    cvtest::TFeedbackRecorder feedback;
    const cv::TTrackerSendResult r =
        cv::SendWebTracker(4, "http://127.0.0.1/bugzilla/:" + Env("CV_TRACKER_PORT"), "", report, feedback);
    EXPECT_EQ(r.Code, k.Code) << r.ErrorText;
    const std::string scenario = k.Scenario;
    std::string expected;
    if (k.Issues != nullptr) expected = k.Issues;
    else if (scenario == "empty") expected = created;
    else if (scenario == "count41") expected = issue41;
    else if (scenario == "relevance") expected = other + issue41;
    else if (scenario == "other") expected = other + created;
    else if (scenario == "count9999") expected = "7|50|[v1.0 - 9999]: EAccessViolation (1A2B)|" + kept + "\n";
    else expected = "41|90|[v1.0 - 41]: EAccessViolation (1A2B)|" + kept + "\n";
    EXPECT_EQ(Control("_control/issues"), expected);
    EXPECT_EQ(feedback.Warnings.size(), cv::TrackerDelivered(k.Code) ? 0u : 1u);
    transcript += "## " + std::string(k.Name) + "\n" + Control("_control/transcript") + "\n";
  }
  fs::remove(attachment);
  ExpectGoldenTranscript(transcript, "bugzilla");
}

}  // namespace

namespace {

TEST(FogBugzStandIn, Flows) {
  if (Env("CV_TRACKER_PORT").empty()) GTEST_SKIP() << "run through tests/send/web/run_web_peers.sh";
  const fs::path attachment = fs::temp_directory_path() / "cv_tracker_fb_BugReport.zip";
  cvtest::WriteBytes(attachment, cvtest::AttachmentBytes(2000));
  const std::string kept = R"(x = 5 and &amp;lt; kept\r\nsecond line)";
  struct {
    const char* Name;
    const char* Scenario;
    const char* Password;
    bool Attachment;
    int Code;
    std::string Issues;
  } cases[] = {
      {"new case, report attached", "empty", "s3cret p@ss", true, 0,
       "100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access violation at address 00000010.\n"},
      {"new case, nothing attached", "empty", "s3cret p@ss", false, 0,
       "100|10|[v1.0 - 1]: EAccessViolation (1A2B)|Access violation at address 00000010.\n"},
      {"count 41 raised to 42", "count41", "s3cret p@ss", true, 0,
       "41|50|[v1.0 - 42]: EAccessViolation (1A2B)|" + kept + "\n"},
      {"closed case", "closed", "s3cret p@ss", true, 1, "41|90|[v1.0 - 41]: EAccessViolation (1A2B)|" + kept + "\n"},
      {"wrong password", "empty", "wrong", true, 3, "\n"},
  };
  std::string transcript;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    ASSERT_EQ(Control("_control/reset", {{"scenario", k.Scenario}}), "reset");
    cv::TTrackerReport report = StandInReport(k.Password, k.Attachment ? attachment.string() : std::string());
    report.Project = "Kalo";
    report.Category = "Printing";
    report.ExtraLogon = "sExtra=x";
    cvtest::TFeedbackRecorder feedback;
    const cv::TTrackerSendResult r =
        cv::SendWebTracker(5, "http://127.0.0.1/fogbugz/:" + Env("CV_TRACKER_PORT"), "", report, feedback);
    EXPECT_EQ(r.Code, k.Code) << r.ErrorText;
    EXPECT_EQ(Control("_control/issues"), k.Issues);
    transcript += "## " + std::string(k.Name) + "\n" + Control("_control/transcript") + "\n";
  }
  fs::remove(attachment);
  ExpectGoldenTranscript(transcript, "fogbugz");
}

}  // namespace
