// Fixed values for composed messages: an environment with a fixed owner, date and
// tick count (files are real), the golden message's attachments written into a
// folder of the test's own, and a recorder of what a delivery shows and warns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/send/mail/MailMessage.h"
#include "ExceptionLog/send/mail/SmtpSession.h"

namespace cvtest {

inline cv::TMailDate MailDate(int year, int month, int day, int dayOfWeek, int hour, int minute, int second,
                              int utcOffsetMinutes) {
  cv::TMailDate d;
  d.Year = year;
  d.Month = month;
  d.Day = day;
  d.DayOfWeek = dayOfWeek;
  d.Hour = hour;
  d.Minute = minute;
  d.Second = second;
  d.UtcOffsetMinutes = utcOffsetMinutes;
  return d;
}

class TFixedMailEnvironment : public cv::TMailEnvironment {
 public:
  std::string OwnerName() override { return "Kalo Tester"; }
  cv::TMailDate Now() override { return MailDate(2024, 3, 3, 0, 9, 5, 7, 60); }
  std::uint32_t TickCount() override { return 4000000000u; }
  bool FileExists(const std::string& path) override { return cv::SystemPlatform().CanUse(path, true); }
  std::string ReadFile(const std::string& path) override { return cv::SystemPlatform().ReadWholeFile(path); }
  std::string ExpandEnvironment(std::string_view text) override { return std::string(text); }
};

// The bytes of a test attachment of n bytes (also made by check_golden.py).
inline std::string AttachmentBytes(std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>((k * 7 + 3) & 0xFF);
  return b;
}

inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The golden message's inputs: a body with a "." line, attachments of 0, 60 and 61
// bytes, a "SHOT.PnG", a missing file and a blank entry.
struct TGoldenInputs {
  std::string Sender = "bugs@kalo.test";
  std::string Recipient = "dev@kalo.test";
  std::string Subject = "Bug report\r\nof Kalo";
  std::string Body = "First line\r\n.\r\nAfter the full stop\r\n.leading dot";
  std::vector<std::string> Attachments;

  explicit TGoldenInputs(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    WriteBytes(folder / "empty.bin", AttachmentBytes(0));
    WriteBytes(folder / "sixty.bin", AttachmentBytes(60));
    WriteBytes(folder / "BugReport.zip", AttachmentBytes(61));
    WriteBytes(folder / "SHOT.PnG", AttachmentBytes(100));
    for (const char* name : {"empty.bin", "sixty.bin", "BugReport.zip", "SHOT.PnG", "missing.zip"})
      Attachments.push_back((folder / name).string());
    Attachments.push_back("   ");
  }
};

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a delivery showed and warned.
class TFeedbackRecorder : public cv::TSendFeedback {
 public:
  std::vector<cv::TCustomText> Statuses;
  std::vector<std::string> Warnings;  // "[component] message"
  int Closed = 0;
  void Status(cv::TCustomText text) override { Statuses.push_back(text); }
  void CloseProgress() override { ++Closed; }
  void Warning(cv::TCorvaneErrorCode code, const std::string& component, const std::string& message) override {
    Warnings.push_back(std::to_string(static_cast<int>(code)) + " [" + component + "] " + message);
  }
};

}  // namespace cvtest
