// The library's own blocking IPv4 client socket with a transcript of everything
// exchanged, and the SMTP dialogue on top of it. The protocol logic (reply reading,
// commands, failures) is portable; the system's socket calls sit behind
// TSocketTransport (WinSock 1.1 in the target build, POSIX sockets on the host).
//
// Only this socket raises (ECorvaneSocketError), and only inside the SMTP session
// that catches it; a destructor never lets it escape.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cv {

class ECorvaneSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's error code for "the call would block".
inline constexpr int kSocketWouldBlock = 10035;

// The system calls of one socket. Error codes are the system's socket error codes
// (WinSock numbering: the host transport maps its errno values to them).
class TSocketTransport {
 public:
  virtual ~TSocketTransport() = default;
  // Creates the socket (1 = stream, 2 = datagram); -1 when that fails.
  virtual std::intptr_t Open(int transport) = 0;
  // The first IPv4 address of a host name or dotted address, as its four bytes in
  // network order packed first-byte-highest; 0 when the lookup fails.
  virtual std::uint32_t LookupHost(const std::string& host) = 0;
  // Blocking mode, then connect.
  virtual bool Connect(std::uint32_t address, std::uint16_t port) = 0;
  virtual bool Close() = 0;
  virtual int Send(const char* data, int length) = 0;
  virtual int Receive(char* buffer, int size) = 0;
  // Bytes waiting to be read; -1 on error.
  virtual int Available() = 0;
  // Whether the peer has closed its side with nothing left to read.
  virtual bool PeerClosed() = 0;
  virtual int LastError() = 0;
  virtual std::string ErrorText(int code) = 0;
  virtual std::uint64_t NowMs() = 0;
  virtual void SleepMs(unsigned ms) = 0;
  // Bounds each send: a peer that stops reading would otherwise block it for ever once
  // the buffers between us are full. 0: no bound.
  virtual void SetSendTimeout(std::uint32_t /*ms*/) {}
};

std::unique_ptr<TSocketTransport> NewSystemSocketTransport();
// Starts the system's socket library once per process (version 1.1) and cleans it up
// at the library's finalisation; Connect starts it on demand.
void StartSocketLibrary();
void StopSocketLibrary();
// The machine's host name as the socket library reports it.
std::string SocketLocalHostName();

// "%s" in format replaced by argument (the socket messages have one).
std::string FormatSocketMessage(std::string_view format, std::string_view argument);

// When a text received from an SMTP server is a whole reply: it ends with a line break
// and its last line is not a continuation line ("NNN-" continues, anything else ends).
bool SmtpReplyComplete(std::string_view text);
// The number formed by the reply's leading decimal digits (at most 9); -1 when the
// reply does not begin with a digit.
int SmtpReplyCode(std::string_view reply);

class TCorvaneClientSocket {
 public:
  struct TSocketAddress {
    std::uint16_t Family = 2;
    std::uint16_t Port = 0;     // network byte order
    std::uint32_t Address = 0;  // first byte highest
    std::uint8_t Zero[8] = {};
  };
  using TSendProgress = std::function<void(TCorvaneClientSocket& sender, std::size_t position, std::size_t total)>;

  // The longest reply a peer may send before the socket gives up on it.
  static constexpr std::size_t kMaxReply = 64 * 1024;
  // SendText hands the text over in slices of this size, reporting progress after each:
  // a megabyte report still moves the bar some twenty times, while every slice costs a
  // system call (1 KiB slices made a 1.4 MB message three times slower under Wine).
  static constexpr std::size_t kSendSlice = 64 * 1024;
  // A reply that stops before its final line is taken after this much quiet.
  static constexpr std::uint32_t kQuietMs = 1000;

  TSocketAddress Address;
  std::string HostName;
  std::uint16_t PortNumber = 0;
  std::int32_t Transport = 1;
  std::uint32_t TimeoutMs = 0;
  bool IsConnected = false;
  std::intptr_t SocketHandle = -1;
  std::string Transcript;
  TSendProgress OnSendProgress;

  // Stores the peer; touches no network. A null transport takes the system's.
  TCorvaneClientSocket(std::string host, std::uint16_t port, bool stream, std::uint32_t timeoutMs,
                       std::unique_ptr<TSocketTransport> transport = nullptr);
  virtual ~TCorvaneClientSocket();
  TCorvaneClientSocket(const TCorvaneClientSocket&) = delete;
  TCorvaneClientSocket& operator=(const TCorvaneClientSocket&) = delete;

  virtual void Connect();
  virtual void Disconnect();

  int SendBuffer(const char* data, int length);
  int SendText(std::string_view text);
  int ReceiveBuffer(char* buffer, int size);
  // Reads until the reply is whole (a datagram, or an SMTP reply's final line), the
  // peer is quiet for a second after an incomplete reply, the peer closes, or
  // TimeoutMs has passed since the call began, bytes trickling in or not.
  std::string WaitForReply();
  // WaitForReply; raises "Socket timeout." when nothing or no whole reply came in time.
  std::string ReadReply();
  // Raises ECorvaneSocketError with message and, unless the message holds it already,
  // the socket log.
  [[noreturn]] void Fail(const std::string& message);

 protected:
  TSocketTransport& Transport_() { return *transport_; }

 private:
  void CloseQuietly();
  // A call's result; -1 other than would-block disconnects and raises "Error into ...".
  int CheckedResult(int result, const char* call);
  std::unique_ptr<TSocketTransport> transport_;
  bool lastReplyTimedOut_ = false;
  bool lastReplyTooLong_ = false;
  bool lastReplyClosed_ = false;
};

class TCorvaneClientSMTP : public TCorvaneClientSocket {
 public:
  using TCorvaneClientSocket::TCorvaneClientSocket;
  // Connects and expects the greeting 220.
  void Connect() override;
  // Reads a reply; true when its code is one of codes.
  bool ExpectReply(std::initializer_list<int> codes);
  // Sends a command (CR LF added) and expects one of codes; a short send or another
  // code raises with the transcript as the message. shownAs, when given, goes into
  // the transcript instead of the command (a password must not be recorded).
  bool SendCommand(std::string_view command, std::initializer_list<int> codes,
                   std::string_view shownAs = std::string_view());
};

}  // namespace cv
