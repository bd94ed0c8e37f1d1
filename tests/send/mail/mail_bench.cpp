// Not a test: the time to deliver one report by SMTP to a server on loopback.
// Usage: mail_bench.exe PORT COUNT BODYFILE ATTACHMENT MESSAGE_OUT
// Sends COUNT messages (the body file's text with the attachment) through
// SendMailSMTP, prints the mean time per message, and writes the wire form of the
// message to MESSAGE_OUT so that other clients can send the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ExceptionLog/base/Platform.h"
#include "ExceptionLog/send/mail/SmtpSession.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: mail_bench PORT COUNT BODYFILE ATTACHMENT MESSAGE_OUT\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const std::string body = cv::SystemPlatform().ReadWholeFile(argv[3]);
  const std::vector<std::string> attachments = {argv[4]};

  cv::TMailEnvironment& env = cv::SystemMailEnvironment();
  const cv::TSenderHeader from = cv::BuildSenderHeader("bugs@kalo.test", env.OwnerName());
  // The composition alone, for the share of it in a session.
  const auto composeStart = std::chrono::steady_clock::now();
  const std::string message = cv::BuildMailMessage(from.Header, "dev@kalo.test", "Bug report", body, attachments, env);
  const std::string wire = cv::SmtpDataText(message);
  const double composeMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - composeStart).count();
  cv::SystemPlatform().WriteWholeFile(argv[5], wire);

  int failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    if (!cv::SendMailSMTP("bugs@kalo.test", "127.0.0.1", attachments, body, "Bug report", "dev@kalo.test", "", "",
                          port))
      ++failures;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
  std::printf("SendMailSMTP: %d messages of %zu bytes, %.1f ms per message (composing: %.1f ms), %d failed\n", count,
              message.size(), ms, composeMs, failures);
  return failures == 0 ? 0 : 1;
}
