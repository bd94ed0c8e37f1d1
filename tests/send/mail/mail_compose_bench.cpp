// Not a test: composing an attachment part of 10 MB (read, Base64, 80-character
// lines). Usage: mail_compose_bench FILE [ROUNDS]; prints the mean time per part.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ExceptionLog/send/MailMessage.h"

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
  return 0;
}
