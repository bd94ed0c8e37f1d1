// The SMTP reply reader over a scripted peer: the input is cut into packets at each
// 0xFF byte, 3 ms apart (the first byte picks the reply time-out). Whatever arrives, the reader ends within its time-out,
// keeps what it read in order, and its end and code checks agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ExceptionLog/send/mail/ClientSocket.h"
#include "tests/send/mail/scripted_peer.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t timeout = 10 + data[0] * 20u;
  std::vector<cvtest::TScriptedPacket> packets;
  std::string all, current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      if (!current.empty()) packets.push_back({current, 3});
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
      all += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) packets.push_back({current, 3});

  const std::string_view text(all);
  const bool complete = cv::SmtpReplyComplete(text);
  if (complete && (text.empty() || text.back() != '\n')) std::abort();
  (void)cv::SmtpReplyCode(text);

  // Replies read one after the other are the peer's bytes in order, each bounded.
  {
    cv::TCorvaneClientSocket socket("peer", 25, true, timeout, std::make_unique<cvtest::TScriptedPeer>(packets));
    socket.Connect();
    std::string read;
    for (int i = 0; i < 4; ++i) {
      const std::string reply = socket.WaitForReply();
      if (reply.size() > cv::TCorvaneClientSocket::kMaxReply + 1) std::abort();
      read += reply;
    }
    if (text.substr(0, read.size()) != read) std::abort();
  }
  // The greeting through the SMTP class: accepted, or a socket error, nothing else.
  try {
    cv::TCorvaneClientSMTP smtp("peer", 25, true, timeout, std::make_unique<cvtest::TScriptedPeer>(packets));
    smtp.Connect();
  } catch (const cv::ECorvaneSocketError&) {
  }
  return 0;
}
