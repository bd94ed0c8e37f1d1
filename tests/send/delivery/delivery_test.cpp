// The delivery run's decisions over a recording host: which channels run and in what
// order, what the user is told, what is kept and what is removed. The host stands in
// for the system here (the channels themselves are tested against real peers in the
// mail and web tests, and the whole run under Wine in delivery_tests).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ExceptionLog/core/manager/NotifyEvents.h"
#include "ExceptionLog/send/delivery/Delivery.h"

namespace {

using cv::TMapiOutcome;

class TRecordingHost final : public cv::TDeliveryHost {
 public:
  // What the channels answer, one answer per try; the last one repeats.
  std::vector<bool> Smtp{true};
  std::vector<TMapiOutcome> Mapi{TMapiOutcome::Sent};
  bool Shell = true;
  std::vector<cv::TWebChannelResult> Web{{true, false}};
  bool SkipEmail = false, SkipWeb = false;
  int RetriesLeft = 0;
  bool ThrowInEmail = false;
  std::vector<std::string> Folder;  // the log folder's file names
  bool MoveFails = false;

  std::vector<std::string> Calls;
  std::vector<std::string> Removed;
  cv::TWebParts LastWeb;

  bool Action(std::uint8_t action) override {
    Calls.push_back("action " + std::to_string(action));
    return !((action == cv::ExceptionAction::SendEmailBefore && SkipEmail) ||
             (action == cv::ExceptionAction::SendWebBefore && SkipWeb));
  }
  bool RetryAfterError(std::uint8_t action) override {
    Calls.push_back("error " + std::to_string(action));
    return RetriesLeft-- > 0;
  }
  void WebFields(std::vector<std::string>& fields) override { fields = {"Product=Kalo", "bare"}; }
  cv::TBugReportArchive MakeArchive(bool forEmail) override {
    Calls.push_back(forEmail ? "archive mail" : "archive web");
    return {"T\\BugReport.zip", {"T\\log.txt"}};
  }
  void ShowProgress() override { Calls.push_back("show"); }
  void CloseProgress() override { Calls.push_back("close"); }
  bool SendSmtp(bool direct, const cv::TMailParts& mail) override {
    if (ThrowInEmail) throw std::runtime_error("lost");
    Calls.push_back(std::string(direct ? "smtp direct " : "smtp ") + mail.Recipients + " " + mail.Body + " " +
                    std::to_string(mail.Attachments.size()));
    return Next(Smtp, smtpTry_);
  }
  TMapiOutcome SendMapi(const cv::TMailParts& mail) override {
    Calls.push_back("mapi " + mail.Body);
    return Next(Mapi, mapiTry_);
  }
  bool SendShell(const cv::TMailParts& mail) override {
    Calls.push_back("shell " + mail.Message + "|" + mail.ReportText);
    return Shell;
  }
  cv::TWebChannelResult SendWeb(const cv::TWebParts& web) override {
    LastWeb = web;
    Calls.push_back("web " + std::to_string(web.Mode) + " " + std::to_string(web.Upload.Paths.size()));
    return Next(Web, webTry_);
  }
  void CopyToClipboard(const std::string& text) override { Calls.push_back("clipboard " + text); }
  void ShowBox(const std::string& caption, const std::string& text, bool error) override {
    Calls.push_back("box " + caption + " " + text + (error ? " (error)" : ""));
  }
  void Warning(cv::TCorvaneErrorCode code, const std::string& component, const std::string& message) override {
    Calls.push_back("warning " + std::to_string(code) + " " + component + " " + message);
  }
  std::vector<std::string> FolderFileNames(const std::string& folder) override {
    EXPECT_EQ(folder, "L\\");
    return Folder;
  }
  bool MoveFileTo(const std::string& from, const std::string& to) override {
    Calls.push_back("move " + from + " " + to);
    return !MoveFails;
  }
  void RemoveFile(const std::string& path) override { Removed.push_back(path); }
  void RemoveTemporaryFiles() override { Removed.push_back("temporary"); }

 private:
  template <typename T>
  static T Next(const std::vector<T>& answers, std::size_t& at) {
    const T answer = answers[std::min(at, answers.size() - 1)];
    ++at;
    return answer;
  }
  std::size_t smtpTry_ = 0, mapiTry_ = 0, webTry_ = 0;
};

struct TRun {
  cv::TCorvaneModuleOptions Options;
  cv::TDeliveryInput Input;
  TRun() {
    Options.SetEmailAddresses("dev@x.test");
    Options.SetEmailMessage("Hello");
    Options.SetSendOptions(0);
    Options.SetBehaviourOptions(0);
    Input.Options = &Options;
    Input.ReportText = "REPORT";
    Input.LogFolder = "L\\";
    Input.ExceptionTime = "20261213154500";
  }
};

const std::string kSent = "box Information. The message was sent successfully.";
const std::string kNotSent = "box Information. Sorry, sending the message didn't work. (error)";

TEST(Delivery, ChannelsAndWhatTheUserIsTold) {
  struct Case {
    const char* name;
    int email, web;
    std::vector<bool> smtp;
    std::vector<TMapiOutcome> mapi;
    bool shell;
    bool webDelivered;
    bool sent;
    std::vector<std::string> calls;
  } cases[] = {
      {"smtp", 2, 0, {true}, {}, true, true, true,
       {"archive mail", "action 4", "show", "smtp dev@x.test Hello 1", "close", "action 5", kSent}},
      {"direct smtp fails", 3, 0, {false}, {}, true, true, false,
       {"archive mail", "action 4", "show", "smtp direct dev@x.test Hello 1", "close", "error 5", "action 5",
        "clipboard REPORT", kNotSent}},
      {"mapi", 1, 0, {}, {TMapiOutcome::Sent}, true, true, true,
       {"archive mail", "action 4", "mapi Hello", "action 5", kSent}},
      // A cancelled compose dialog is no report sent, and no second mail program.
      {"mapi cancelled", 1, 0, {}, {TMapiOutcome::Cancelled}, true, true, false,
       {"archive mail", "action 4", "mapi Hello", "error 5", "action 5", "clipboard REPORT", kNotSent}},
      {"mapi fails, mailto", 1, 0, {}, {TMapiOutcome::Failed}, true, true, true,
       {"archive mail", "action 4", "mapi Hello", "shell Hello|REPORT", "action 5", kSent}},
      {"mapi and mailto fail", 1, 0, {}, {TMapiOutcome::Failed}, false, true, false,
       {"archive mail", "action 4", "mapi Hello", "shell Hello|REPORT", "error 5", "action 5", "clipboard REPORT",
        kNotSent}},
      {"web alone", 0, 1, {}, {}, true, true, true,
       {"archive web", "action 6", "show", "web 1 1", "close", "action 7", kSent}},
      // Both channels run; the mail's failure fails the run although the upload went.
      {"mail fails, web goes", 2, 1, {false}, {}, true, true, false,
       {"archive mail", "action 4", "show", "smtp dev@x.test Hello 1", "close", "error 5", "action 5", "action 6",
        "show", "web 1 1", "close", "action 7", "clipboard REPORT", kNotSent}},
      {"mail goes, web fails", 2, 3, {true}, {}, true, false, false,
       {"archive mail", "action 4", "show", "smtp dev@x.test Hello 1", "close", "action 5", "action 6", "show",
        "web 3 1", "close", "error 7", "action 7", "clipboard REPORT", kNotSent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run;
    run.Options.SetEmailSendMode(static_cast<std::uint8_t>(c.email));
    run.Options.SetWebSendMode(static_cast<std::uint8_t>(c.web));
    run.Options.SetSendOptions(1u << cv::SendOption::ReportResult);
    run.Options.SetBehaviourOptions(1u << cv::BehaviourOption::ClipboardOnSendFailure);
    TRecordingHost host;
    if (!c.smtp.empty()) host.Smtp = c.smtp;
    if (!c.mapi.empty()) host.Mapi = c.mapi;
    host.Shell = c.shell;
    host.Web = {{c.webDelivered, false}};
    EXPECT_EQ(cv::DeliverReport(run.Input, host).Sent, c.sent);
    EXPECT_EQ(host.Calls, c.calls);
    EXPECT_EQ(host.Removed, (std::vector<std::string>{"T\\BugReport.zip", "temporary"}));
  }
}

TEST(Delivery, NotificationsSkipAndRetryAChannel) {
  TRun run;
  run.Options.SetEmailSendMode(2);
  run.Options.SetWebSendMode(1);
  run.Options.SetLogInMessageBody(true);
  {
    TRecordingHost host;
    host.SkipEmail = true;
    EXPECT_FALSE(cv::DeliverReport(run.Input, host).Sent);
    // The e-mail is skipped without its after event; the web archive is packed again.
    EXPECT_EQ(host.Calls, (std::vector<std::string>{"archive mail", "action 4", "archive web", "action 6", "show",
                                                    "web 1 1", "close", "action 7"}));
  }
  {
    // Two retries: the third try goes, each with the window shown anew.
    TRecordingHost host;
    host.Smtp = {false, false, true};
    host.RetriesLeft = 2;
    host.SkipWeb = true;
    EXPECT_FALSE(cv::DeliverReport(run.Input, host).Sent);
    const std::string smtp = "smtp dev@x.test Hello\r\n\r\n\r\nREPORT 1";
    EXPECT_EQ(host.Calls,
              (std::vector<std::string>{"archive mail", "action 4", "show", smtp, "close", "error 5", "show", smtp,
                                        "close", "error 5", "show", smtp, "close", "action 5", "archive web",
                                        "action 6"}));
  }
}

TEST(Delivery, WebUploadTakesFieldsDisplayNamesAndTrackerParts) {
  TRun run;
  run.Options.SetWebSendMode(1);
  run.Options.SetWebUrl("http://u:p@up.test/bugs/submit.php");
  run.Options.SetWebUserId("me");
  run.Options.SetWebPort(8080);
  run.Options.SetTrackerProject("Kalo");
  run.Input.Decoration = {"PC1", "20261213154500"};
  run.Input.Tracker.BugId = "1A2B";
  TRecordingHost host;
  EXPECT_TRUE(cv::DeliverReport(run.Input, host).Sent);
  const cv::TWebUpload& up = host.LastWeb.Upload;
  EXPECT_EQ(up.Host, "up.test");
  EXPECT_EQ(up.Path, "bugs/submit.php");
  EXPECT_EQ(up.UserName, "me");
  EXPECT_EQ(up.Password, "p");
  EXPECT_EQ(up.Port, 8080);
  EXPECT_EQ(up.Proxy.ProxyText, ":8080");  // no proxy host: no proxy
  ASSERT_EQ(up.Fields.size(), 2u);
  EXPECT_EQ(up.Fields[0], (std::pair<std::string, std::string>{"Product", "Kalo"}));
  EXPECT_EQ(up.Fields[1], (std::pair<std::string, std::string>{"bare", ""}));
  EXPECT_EQ(up.DisplayNames, (std::vector<std::string>{"BugReport__PC1__20261213154500.zip"}));
  EXPECT_EQ(host.LastWeb.Tracker.Project, "Kalo");
  EXPECT_EQ(host.LastWeb.Tracker.BugId, "1A2B");
  EXPECT_EQ(host.LastWeb.Tracker.Attachment, "T\\BugReport.zip");
}

TEST(Delivery, TrackerUrlCarriesCredentialsAndPort) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    std::uint32_t port;
    const char* expected;
  } cases[] = {
      {"http://bugs.test/mantis/", "", "", 0, "http://bugs.test/mantis/"},
      {"http://bugs.test/mantis/", "", "", 8080, "http://bugs.test/mantis:8080"},
      {"http://bugs.test", "me", "a:b@c", 0, "http://me:a%3Ab%40c@bugs.test"},
      {"proxy.test", "p", "", 3128, "p:@proxy.test:3128"},
  };
  for (const Case& c : cases) EXPECT_EQ(cv::WithCredentials(c.url, c.user, c.password, c.port), c.expected) << c.url;
}

TEST(Delivery, AClosedIssueBoxTakesThePlaceOfTheFinalBox) {
  TRun run;
  run.Options.SetWebSendMode(6);
  run.Options.SetSendOptions(1u << cv::SendOption::ReportResult);
  TRecordingHost host;
  host.Web = {{true, true}};
  EXPECT_TRUE(cv::DeliverReport(run.Input, host).Sent);
  EXPECT_EQ(host.Calls.back(), "action 7");
}

TEST(Delivery, TemporaryFilesGoEvenWhenAChannelThrows) {
  TRun run;
  run.Options.SetEmailSendMode(2);
  TRecordingHost host;
  host.ThrowInEmail = true;
  EXPECT_THROW(cv::DeliverReport(run.Input, host), std::runtime_error);
  EXPECT_EQ(host.Removed, (std::vector<std::string>{"T\\BugReport.zip", "temporary"}));
}

TEST(Delivery, AFailedReportKeepsItsArchiveBesideTheLog) {
  TRun run;
  run.Options.SetEmailSendMode(2);
  run.Options.SetBehaviourOptions(1u << cv::BehaviourOption::KeepZipOnSendFailure);
  {
    TRecordingHost host;
    host.Smtp = {false};
    host.Folder = {"Data.zip", "BugReport.zip", "log.txt"};
    const cv::TDeliveryOutcome outcome = cv::DeliverReport(run.Input, host);
    EXPECT_FALSE(outcome.Sent);
    EXPECT_EQ(outcome.KeptArchive, "L\\BugReport__20261213154500.zip");
    EXPECT_EQ(host.Calls.back(), "move T\\BugReport.zip L\\BugReport__20261213154500.zip");
    EXPECT_EQ(host.Removed, std::vector<std::string>{"temporary"});  // the archive was moved, not removed
  }
  {
    // Twelve kept and a new one: the three smallest names go, nobody else's archive.
    TRecordingHost host;
    host.Smtp = {false};
    host.Folder = {"Data.zip", "bugreport__X.ZIP"};
    for (int i = 10; i < 20; ++i) host.Folder.push_back("BugReport__200001010000" + std::to_string(i) + ".zip");
    host.Folder.push_back("BugReport.zip");
    cv::DeliverReport(run.Input, host);
    EXPECT_EQ(host.Removed, (std::vector<std::string>{"L\\BugReport.zip", "L\\BugReport__20000101000010.zip",
                                                      "L\\BugReport__20000101000011.zip", "temporary"}));
  }
  {
    // A move that fails is a warning and the archive goes with the other files.
    TRecordingHost host;
    host.Smtp = {false};
    host.MoveFails = true;
    EXPECT_EQ(cv::DeliverReport(run.Input, host).KeptArchive, "");
    EXPECT_EQ(host.Calls.back(), "warning 2 Delivery Cannot keep the report's archive as \"L\\BugReport.zip\".");
    EXPECT_EQ(host.Removed, (std::vector<std::string>{"T\\BugReport.zip", "temporary"}));
  }
}

TEST(Delivery, KeptArchiveNames) {
  struct Case {
    std::vector<std::string> existing;
    cv::TFileNameDecoration decoration;
    const char* expected;
  } cases[] = {
      {{}, {}, "BugReport.zip"},
      {{"bugreport.ZIP"}, {}, "BugReport__20261213154500.zip"},
      {{"BugReport.zip", "BugReport__20261213154500.zip"}, {}, "BugReport__20261213154500__2.zip"},
      {{"BugReport__20261213154500.zip"}, {"", "20261213154500"}, "BugReport__20261213154500__2.zip"},
      {{"BugReport__PC1.zip"}, {"PC1", ""}, "BugReport__PC1__20261213154500.zip"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cv::KeptArchiveName(c.existing, c.decoration, "20261213154500"), c.expected) << c.expected;

  for (const char* ours : {"BugReport.zip", "bugreport__X.ZIP", "BugReport__PC1__20261213154500.zip"})
    EXPECT_TRUE(cv::IsKeptArchiveName(ours)) << ours;
  for (const char* theirs : {"Data.zip", "BugReport_.zip", "BugReport__.zip", "BugReports.zip", "BugReport.zip.txt"})
    EXPECT_FALSE(cv::IsKeptArchiveName(theirs)) << theirs;
}

}  // namespace
