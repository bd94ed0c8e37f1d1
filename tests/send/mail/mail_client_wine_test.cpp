// The mail-client channels under Wine with a mail program of the test's own: a Simple
// MAPI provider DLL (mapi_provider.cpp) named as the current user's mail client, and a
// "mailto" command that records its command line (mailto_recorder.cpp), both written
// for the test (the client under the current user, the command under the classes
// root) and restored after it. Wine's own mail client and browser are never reached:
// the current user's client comes first, the command replaces Wine's for the test, and
// the one case without a client runs in a child with Wine's MAPI libraries switched off.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExceptionLog/send/mail/MailClient.h"
#include "tests/send/mail/mail_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string WindowsPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

// One registry value (under the current user unless another root is named), set for
// a test and put back after it: the keys it had to create are deleted, an older value
// is restored.
class TRegistryValue {
 public:
  TRegistryValue(std::string key, const char* value, const std::string& data, HKEY root = HKEY_CURRENT_USER)
      : root_(root), key_(std::move(key)), value_(value) {
    std::string path;
    for (std::size_t start = 0; start <= key_.size();) {
      std::size_t end = key_.find('\\', start);
      if (end == std::string::npos) end = key_.size();
      path = key_.substr(0, end);
      HKEY h = nullptr;
      if (RegOpenKeyExA(root_, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        created_ = path;
        break;
      }
      RegCloseKey(h);
      start = end + 1;
    }
    HKEY h = nullptr;
    if (RegCreateKeyExA(root_, key_.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot create the key " + key_);
    char old[2048] = {};
    DWORD size = sizeof old - 1, type = 0;
    if (RegQueryValueExA(h, value_, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) {
      hadValue_ = true;
      oldType_ = type;
      old_.assign(old, size);
    }
    RegSetValueExA(h, value_, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>(data.size() + 1));
    RegCloseKey(h);
  }
  ~TRegistryValue() {
    if (!created_.empty()) {
      RegDeleteTreeA(root_, created_.c_str());
      return;
    }
    HKEY h = nullptr;
    if (RegOpenKeyExA(root_, key_.c_str(), 0, KEY_WRITE, &h) != ERROR_SUCCESS) return;
    if (hadValue_)
      RegSetValueExA(h, value_, 0, oldType_, reinterpret_cast<const BYTE*>(old_.data()), static_cast<DWORD>(old_.size()));
    else
      RegDeleteValueA(h, value_);
    RegCloseKey(h);
  }

 private:
  HKEY root_;
  std::string key_;
  const char* value_;
  std::string created_;
  bool hadValue_ = false;
  DWORD oldType_ = REG_SZ;
  std::string old_;
};

class MailClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CV_MAIL_CHILD") != nullptr) return;
    folder_ = fs::temp_directory_path() / ("cv_mailclient_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder_);
    record_ = (folder_ / "calls.txt").string();
    SetEnvironmentVariableA("CV_MAPI_RECORD", record_.c_str());
    SetEnvironmentVariableA("CV_MAILTO_RECORD", (folder_ / "mailto.txt").string().c_str());
    client_ = std::make_unique<TRegistryValue>("SOFTWARE\\Clients\\Mail", nullptr, "CorvaneTestMail");
    dll_ = std::make_unique<TRegistryValue>("SOFTWARE\\Clients\\Mail\\CorvaneTestMail", "DLLPath",
                                            WindowsPath(MAPI_PROVIDER_DLL));
    // Wine reads the classes root from the machine's classes only.
    mailto_ = std::make_unique<TRegistryValue>("mailto\\shell\\open\\command", nullptr,
                                               "\"" + WindowsPath(MAILTO_RECORDER_EXE) + "\" %1", HKEY_CLASSES_ROOT);
    settings_.Feedback = &feedback_;
  }
  void TearDown() override {
    mailto_.reset();
    dll_.reset();
    client_.reset();
    SetEnvironmentVariableA("CV_MAPI_SEND_RESULT", nullptr);
    SetEnvironmentVariableA("CV_MAPI_LOGON_RESULT", nullptr);
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    {
      std::ifstream in(record_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    fs::remove(record_);
    return lines;
  }

  fs::path folder_;
  std::string record_;
  std::unique_ptr<TRegistryValue> client_, dll_, mailto_;
  cvtest::TFeedbackRecorder feedback_;
  cv::TMailClientSettings settings_;
};

TEST_F(MailClient, MapiResultCodes) {
  struct Case {
    const char* send;
    cv::TMapiOutcome result;
    const char* warning;
  } cases[] = {{"0", cv::TMapiOutcome::Sent, nullptr},
               {"1", cv::TMapiOutcome::Cancelled, nullptr},
               {"2", cv::TMapiOutcome::Failed, "3 [MAPI] Cannot send the MAPI message."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    feedback_.Warnings.clear();
    SetEnvironmentVariableA("CV_MAPI_SEND_RESULT", c.send);
    EXPECT_EQ(cv::SendMailMAPI("a@x.test", "s", "b", {}, {}, settings_), c.result);
    EXPECT_EQ(feedback_.Warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    const std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "Logon ui=0 profile=<null> password=<null> flags=1");
    EXPECT_EQ(calls[2], "Logoff session=4660 ui=0");
  }
  // A failed logon: no message, no logoff.
  SetEnvironmentVariableA("CV_MAPI_LOGON_RESULT", "3");
  feedback_.Warnings.clear();
  EXPECT_EQ(cv::SendMailMAPI("a@x.test", "s", "b", {}, {}, settings_), cv::TMapiOutcome::Failed);
  EXPECT_EQ(feedback_.Warnings, std::vector<std::string>{"3 [MAPI] Cannot LogOn into the MAPI service."});
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(MailClient, MapiMessageRecipientsAndFiles) {
  cvtest::WriteBytes(folder_ / "BugReport.zip", "zip");
  cvtest::WriteBytes(folder_ / "shot.png", "png");
  const std::string zip = (folder_ / "BugReport.zip").string();
  const std::string png = (folder_ / "shot.png").string();
  settings_.Decoration = {"PC1", ""};
  EXPECT_EQ(cv::SendMailMAPI("a@x.test; \"B\" b@x.test", "Bug\r\nreport", "body", {zip, "Z:\\missing.zip"},
                               {png, ""}, settings_), cv::TMapiOutcome::Sent);
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "SendMail session=4660 ui=0 flags=1 subject=Bug report note=body recips=1:a@x.test|SMTP:a@x.test;"
                      "1:\"B\" b@x.test|SMTP:\"B\" b@x.test; files=-1:" + png + "|shot__PC1.png;-1:" + zip +
                      "|BugReport__PC1.zip;");
  // No file that exists: no file array at all. The compose dialog only with SendOptions bit 0.
  settings_.ComposeDialog = true;
  EXPECT_EQ(cv::SendMailMAPI("a@x.test", "s", "b", {"Z:\\missing.zip"}, {}, settings_), cv::TMapiOutcome::Sent);
  calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "SendMail session=4660 ui=0 flags=9 subject=s note=b recips=1:a@x.test|SMTP:a@x.test; files=none");
}

TEST_F(MailClient, NoMailClientAtAll) {
  if (std::getenv("CV_MAIL_CHILD") != nullptr) {
    // The child: no client of the current user, Wine's MAPI libraries switched off.
    TRegistryValue none("SOFTWARE\\Clients\\Mail", nullptr, "");
    cvtest::TFeedbackRecorder feedback;
    cv::TMailClientSettings settings;
    settings.Feedback = &feedback;
    EXPECT_EQ(cv::SendMailMAPI("a@x.test", "s", "b", {}, {}, settings), cv::TMapiOutcome::Failed);
    EXPECT_EQ(feedback.Warnings, std::vector<std::string>{"3 [MAPI] Cannot open the MAPI dll."});
    return;
  }
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = "\"" + std::string(self) + "\" --gtest_filter=MailClient.NoMailClientAtAll";
  char overrides[512] = {};
  GetEnvironmentVariableA("WINEDLLOVERRIDES", overrides, sizeof overrides);
  const std::string childOverrides = std::string(overrides) + (overrides[0] ? ";" : "") + "mapi32=d;winemapi=d";
  SetEnvironmentVariableA("WINEDLLOVERRIDES", childOverrides.c_str());
  SetEnvironmentVariableA("CV_MAIL_CHILD", "1");
  // The same switch in the registry, read when the child starts (an empty value
  // disables the library): whichever way Wine takes it, its mail client stays off.
  TRegistryValue noMapi32("Software\\Wine\\DllOverrides", "mapi32", "");
  TRegistryValue noWineMapi("Software\\Wine\\DllOverrides", "winemapi", "");
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("CV_MAIL_CHILD", nullptr);
  SetEnvironmentVariableA("WINEDLLOVERRIDES", overrides[0] ? overrides : nullptr);
  ASSERT_TRUE(started);
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
}

TEST_F(MailClient, ShellStartsTheMailtoCommand) {
  EXPECT_TRUE(cv::SendMailShell("a@x.test; b c@x.test", "Bug 1", "Hello", "Report\xE9 & more", settings_));
  EXPECT_TRUE(feedback_.Warnings.empty());
  // The call returned after the program had written its record and ended.
  EXPECT_EQ(cvtest::ReadText(folder_ / "mailto.txt"),
            "\"" + WindowsPath(MAILTO_RECORDER_EXE) +
                "\" mailto:a@x.test,b%20c@x.test?Subject=Bug%201&Body=Hello%0D%0A%0D%0A%0D%0AReport\xE9%20%26%20more");
}

TEST_F(MailClient, ShellFailures) {
  {
    TRegistryValue missing("mailto\\shell\\open\\command", nullptr, "\"Z:\\no\\such\\mailer.exe\" %1",
                           HKEY_CLASSES_ROOT);
    EXPECT_FALSE(cv::SendMailShell("a@x.test", "s", "b", "r", settings_));
  }
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  EXPECT_EQ(feedback_.Warnings[0].rfind("4 [Shell] ", 0), 0u) << feedback_.Warnings[0];
  // A body whose link would pass the system's command-line limit.
  feedback_.Warnings.clear();
  EXPECT_FALSE(cv::SendMailShell("a@x.test", "s", std::string(11000, ' '), "r", settings_));
  ASSERT_EQ(feedback_.Warnings.size(), 1u);
  EXPECT_EQ(feedback_.Warnings[0].rfind("4 [Shell] ", 0), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "mailto.txt"));
}

}  // namespace
