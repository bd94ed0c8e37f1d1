// The client socket's system calls: WinSock 1.1.
#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "ExceptionLog/send/mail/ClientSocket.h"
#include "runtime/Exception.h"
#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// Pairs WSAStartup with WSACleanup, so repeated starts or stops call each of them at most once per
// cycle.
std::atomic<bool> g_socketsStarted{false};

// Wraps a WinSock 1.1 SOCKET reached through the WinSock() table. Errors are not stored here; they
// are read from WSAGetLastError.
class TWinSockTransport final : public TSocketTransport {
 public:
  std::intptr_t Open(int transport) override {
    // Transport 1 opens a TCP stream; any other value opens a UDP datagram socket.
    socket_ = WinSock().socket(AF_INET, transport == 1 ? SOCK_STREAM : SOCK_DGRAM, 0);
    return socket_ == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket_);
  }
  std::uint32_t LookupHost(const std::string& host) override {
    const hostent* entry = WinSock().gethostbyname(host.c_str());
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
      return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
    // The four bytes arrive in network order and are assembled most significant first. For
    // example, 192,168,0,1 gives 0xC0A80001 in host order.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  bool Connect(std::uint32_t address, std::uint16_t port) override {
    // This cancels any window-message notification on the socket. WSAAsyncSelect leaves a socket
    // non-blocking, so FIONBIO 0 then restores blocking mode before connect.
    WinSock().WSAAsyncSelect(socket_, nullptr, 0, 0);
    u_long blocking = 0;
    WinSock().ioctlsocket(socket_, FIONBIO, &blocking);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = WinSock().htons(port);
    peer.sin_addr.s_addr = WinSock().htonl(address);
    return WinSock().connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  }
  bool Close() override {
    if (socket_ == INVALID_SOCKET) return true;
    const bool ok = WinSock().closesocket(socket_) == 0;
    // The handle is reset even if closing fails, so the destructor does not close it a second
    // time.
    socket_ = INVALID_SOCKET;
    return ok;
  }
  int Send(const char* data, int length) override { return WinSock().send(socket_, data, length, 0); }
  int Receive(char* buffer, int size) override { return WinSock().recv(socket_, buffer, size, 0); }
  int Available() override {
    u_long waiting = 0;
    if (WinSock().ioctlsocket(socket_, FIONREAD, &waiting) != 0) return -1;
    // FIONREAD yields an unsigned count, which is clamped to 0x7FFFFFFF so it fits the int result.
    return static_cast<int>(waiting > 0x7FFFFFFF ? 0x7FFFFFFF : waiting);
  }
  bool PeerClosed() override {
    // Readable with nothing to read: the peer's side is closed.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval none{0, 0};
    // WinSock ignores the first argument. A zero timeval turns select into a check, and only a
    // result of 1 (readable) goes on to count the waiting bytes.
    if (WinSock().select(0, &readable, nullptr, nullptr, &none) != 1) return false;
    u_long waiting = 0;
    return WinSock().ioctlsocket(socket_, FIONREAD, &waiting) == 0 && waiting == 0;
  }
  int LastError() override { return WinSock().WSAGetLastError(); }
  std::string ErrorText(int code) override {
    const std::string text = ::SystemErrorText(static_cast<std::uint32_t>(code));
    // When the system has no message for the code, a numbered fallback text is used.
    return text.empty() ? "Socket error " + std::to_string(code) : text;
  }
  void SetSendTimeout(std::uint32_t ms) override {
    // WinSock takes the send time-out as a DWORD of milliseconds rather than a timeval.
    const DWORD value = ms;
    WinSock().setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  }
  // The 64-bit tick count does not wrap the way the 32-bit one does.
  std::uint64_t NowMs() override { return ::GetTickCount64(); }
  void SleepMs(unsigned ms) override { ::Sleep(ms); }
  ~TWinSockTransport() override { Close(); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

std::unique_ptr<TSocketTransport> NewSystemSocketTransport() { return std::make_unique<TWinSockTransport>(); }

void StartSocketLibrary() {
  // exchange returns the previous value, so only the first caller since the last stop runs
  // WSAStartup.
  if (g_socketsStarted.exchange(true)) return;
  WSADATA data;
  WinSock().WSAStartup(MAKEWORD(1, 1), &data);
}

void StopSocketLibrary() {
  // Cleanup runs only if the library was started, and the flag is cleared in the same step.
  if (g_socketsStarted.exchange(false)) WinSock().WSACleanup();
}

std::string SocketLocalHostName() {
  // gethostname needs WinSock started, so it is started here if it is not already.
  StartSocketLibrary();
  char name[250] = {};
  if (WinSock().gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace cv
