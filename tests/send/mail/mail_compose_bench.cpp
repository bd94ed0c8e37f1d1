// Not a test: composing an attachment part of 10 MB (read, Base64, 80-character
// lines). Usage: mail_compose_bench FILE [ROUNDS]; prints the mean time per part.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ExceptionLog/base/Codecs.h"
#include "ExceptionLog/send/mail/MailMessage.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mail_compose_bench FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::size_t size = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) size += cv::BuildAttachmentPart(argv[1], cv::SystemMailEnvironment()).size();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
  std::printf("BuildAttachmentPart: %zu bytes per part, %.1f ms per part\n", size / rounds, ms);
  // Its shares: reading the file, and encoding what was read.
  auto timed = [rounds](auto&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
  };
  const std::string data = cv::SystemMailEnvironment().ReadFile(argv[1]);
  const double readMs = timed([&] { (void)cv::SystemMailEnvironment().ReadFile(argv[1]); });
  const double encodeMs = timed([&] { (void)cv::Base64Encode(data); });
  std::printf("  of which reading the file %.1f ms, Base64 %.1f ms\n", readMs, encodeMs);
  return 0;
}
