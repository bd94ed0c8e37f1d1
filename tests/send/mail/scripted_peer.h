// A socket transport that plays packets on a clock of its own (a stand-in for the
// system's sockets where the timing must be exact: the clock moves only when the
// reader sleeps, so a test of seconds runs in microseconds). Each packet becomes
// readable its delay after the one before was read (or after the start).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>
#include <string>
#include <utility>

#include "ExceptionLog/send/mail/ClientSocket.h"

namespace cvtest {

struct TScriptedPacket {
  std::string Bytes;
  std::uint32_t DelayMs = 0;
};

class TScriptedPeer final : public cv::TSocketTransport {
 public:
  explicit TScriptedPeer(std::vector<TScriptedPacket> packets, bool closesAtEnd = false)
      : packets_(std::move(packets)), closesAtEnd_(closesAtEnd) {
    if (!Done()) due_ = now_ + packets_[next_].DelayMs;
  }
  std::intptr_t Open(int) override { return 3; }
  std::uint32_t LookupHost(const std::string&) override { return 0x7F000001; }
  bool Connect(std::uint32_t, std::uint16_t) override { return true; }
  bool Close() override { return true; }
  int Send(const char*, int length) override { return length; }
  int Receive(char* buffer, int size) override {
    if (Done() || now_ < due_) return 0;
    std::string& p = packets_[next_].Bytes;
    const std::size_t n = std::min<std::size_t>(p.size(), static_cast<std::size_t>(size));
    p.copy(buffer, n);
    p.erase(0, n);
    if (p.empty() && ++next_ < packets_.size()) due_ = now_ + packets_[next_].DelayMs;
    return static_cast<int>(n);
  }
  int Available() override {
    if (Done() || now_ < due_) return 0;
    return static_cast<int>(std::min<std::size_t>(packets_[next_].Bytes.size(), 0x7FFFFFFF));
  }
  bool PeerClosed() override { return closesAtEnd_ && Done(); }
  int LastError() override { return 0; }
  std::string ErrorText(int) override { return "scripted"; }
  std::uint64_t NowMs() override { return now_; }
  void SleepMs(unsigned ms) override { now_ += ms; }

 private:
  bool Done() const { return next_ >= packets_.size(); }
  std::vector<TScriptedPacket> packets_;
  std::size_t next_ = 0;
  bool closesAtEnd_;
  std::uint64_t now_ = 1000;
  std::uint64_t due_ = 0;
};

}  // namespace cvtest
