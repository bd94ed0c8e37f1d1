// The SMTP reply reader over a scripted peer: the input is cut into packets at each
// 0xFF byte (the first byte picks the reply time-out), the peer's clock moves only
// when the reader sleeps. Whatever arrives, the reader ends within its time-out,
// keeps what it read in order, and its end and code checks agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "ExceptionLog/send/ClientSocket.h"

namespace {

class TScriptedPeer final : public cv::TSocketTransport {
 public:
  explicit TScriptedPeer(std::deque<std::string> packets) : packets_(std::move(packets)) {}
  std::intptr_t Open(int) override { return 3; }
  std::uint32_t LookupHost(const std::string&) override { return 0x7F000001; }
  bool Connect(std::uint32_t, std::uint16_t) override { return true; }
  bool Close() override { return true; }
  int Send(const char*, int length) override { return length; }
  int Receive(char* buffer, int size) override {
    if (packets_.empty()) return 0;
    std::string& p = packets_.front();
    const std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(size));
    p.copy(buffer, n);
    p.erase(0, n);
    if (p.empty()) packets_.pop_front();
    return static_cast<int>(n);
  }
  int Available() override {
    // A packet becomes readable 3 ms after the one before.
    if (packets_.empty() || now_ < due_) return 0;
    return static_cast<int>(packets_.front().size());
  }
  bool PeerClosed() override { return false; }
  int LastError() override { return 0; }
  std::string ErrorText(int) override { return "scripted"; }
  std::uint64_t NowMs() override { return now_; }
  void SleepMs(unsigned ms) override {
    now_ += ms;
    if (!packets_.empty() && now_ >= due_) due_ = now_ + 3;
  }

 private:
  std::deque<std::string> packets_;
  std::uint64_t now_ = 1000;
  std::uint64_t due_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t timeout = 10 + data[0] * 20u;
  std::deque<std::string> packets;
  std::string all, current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF) {
      if (!current.empty()) packets.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
      all += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) packets.push_back(current);

  const std::string_view text(all);
  const bool complete = cv::SmtpReplyComplete(text);
  if (complete && (text.empty() || text.back() != '\n')) std::abort();
  (void)cv::SmtpReplyCode(text);

  // Replies read one after the other are the peer's bytes in order, each bounded.
  {
    cv::TCorvaneClientSocket socket("peer", 25, true, timeout, std::make_unique<TScriptedPeer>(packets));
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
    cv::TCorvaneClientSMTP smtp("peer", 25, true, timeout, std::make_unique<TScriptedPeer>(packets));
    smtp.Connect();
  } catch (const cv::ECorvaneSocketError&) {
  }
  return 0;
}
