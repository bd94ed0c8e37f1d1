// The client socket's system calls on the host: POSIX sockets, errno values mapped to
// the WinSock codes the portable side knows.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ExceptionLog/send/mail/ClientSocket.h"

namespace cv {

namespace {

// Wraps a POSIX socket descriptor. Most calls store errno in error_ so that LastError can report
// it afterwards in WinSock numbering.
class TPosixTransport final : public TSocketTransport {
 public:
  std::intptr_t Open(int transport) override {
    // Transport 1 opens an IPv4 TCP stream, and any other value opens an IPv4 UDP datagram socket.
    fd_ = ::socket(AF_INET, transport == 1 ? SOCK_STREAM : SOCK_DGRAM, 0);
    error_ = errno;
    return fd_ < 0 ? -1 : fd_;
  }
  std::uint32_t LookupHost(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    // Only IPv4 results are requested, and the first entry of the list is used. A return of 0
    // tells the caller the lookup failed.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0;
    // The address is returned in host byte order, so Connect converts it back with htonl.
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return a;
  }
  bool Connect(std::uint32_t address, std::uint16_t port) override {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    const bool ok = ::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    // errno is read immediately after connect, before any other call can overwrite it.
    error_ = errno;
    return ok;
  }
  bool Close() override {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    // fd_ is reset even if close fails, so a second Close or the destructor returns true without
    // closing again.
    fd_ = -1;
    return ok;
  }
  int Send(const char* data, int length) override {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const auto n = ::send(fd_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    // The socket blocks: "would block" here means the send time-out ran out.
    error_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    return static_cast<int>(n);
  }
  void SetSendTimeout(std::uint32_t ms) override {
    timeval value{};
    // For example, 2500 ms becomes 2 seconds and 500000 microseconds.
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  }
  int Receive(char* buffer, int size) override {
    const auto n = ::recv(fd_, buffer, static_cast<std::size_t>(size), 0);
    error_ = errno;
    return static_cast<int>(n);
  }
  int Available() override {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
      error_ = errno;
      return -1;
    }
    return waiting;
  }
  bool PeerClosed() override {
    pollfd p{fd_, POLLIN, 0};
    // With a zero time-out, poll only checks the current state. If the socket is not readable, the
    // peer is not treated as closed.
    if (::poll(&p, 1, 0) != 1) return false;
    int waiting = 0;
    // A readable socket with zero bytes waiting means the peer has ended its side of the stream.
    return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0;
  }
  int LastError() override {
    if (error_ == EWOULDBLOCK || error_ == EAGAIN) return kSocketWouldBlock;
    // Other errno values are shifted by 10000 into the WinSock range, so errno 5 becomes 10005.
    return error_ == 0 ? 0 : 10000 + error_;
  }
  std::string ErrorText(int code) override {
    if (code == kSocketWouldBlock) return "Resource temporarily unavailable";
    // Codes above 10000 are shifted back for strerror. Any other code gets a generic text with its
    // number.
    return code > 10000 ? std::strerror(code - 10000) : "Socket error " + std::to_string(code);
  }
  std::uint64_t NowMs() override {
    // steady_clock keeps measured intervals from jumping when the wall clock is changed.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void SleepMs(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  ~TPosixTransport() override { Close(); }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

std::unique_ptr<TSocketTransport> NewSystemSocketTransport() { return std::make_unique<TPosixTransport>(); }
// POSIX sockets need no library start or stop, so both functions do nothing.
void StartSocketLibrary() {}
void StopSocketLibrary() {}
std::string SocketLocalHostName() {
  char name[250] = {};
  // One byte less than the buffer is passed, so the zeroed last byte keeps the name terminated
  // even if it is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace cv
