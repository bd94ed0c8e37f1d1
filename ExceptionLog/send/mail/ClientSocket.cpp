#include "ExceptionLog/send/mail/ClientSocket.h"

#include <algorithm>
#include <vector>

namespace cv {

std::string FormatSocketMessage(std::string_view format, std::string_view argument) {
  std::string out;
  const std::size_t at = format.find("%s");
  if (at == std::string_view::npos) return std::string(format);
  out.append(format.substr(0, at));
  out.append(argument);
  out.append(format.substr(at + 2));
  return out;
}

bool SmtpReplyComplete(std::string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  const std::string_view last = start == std::string_view::npos ? text : text.substr(start + 1);
  const bool continues = last.size() >= 4 && last[3] == '-' &&
                         std::all_of(last.begin(), last.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
  return !continues;
}

int SmtpReplyCode(std::string_view reply) {
  int code = -1;
  for (std::size_t i = 0; i < reply.size() && i < 9 && reply[i] >= '0' && reply[i] <= '9'; ++i)
    code = (code < 0 ? 0 : code * 10) + (reply[i] - '0');
  return code;
}

TCorvaneClientSocket::TCorvaneClientSocket(std::string host, std::uint16_t port, bool stream,
                                           std::uint32_t timeoutMs, std::unique_ptr<TSocketTransport> transport)
    : HostName(std::move(host)),
      PortNumber(port),
      Transport(stream ? 1 : 2),
      TimeoutMs(timeoutMs),
      transport_(transport ? std::move(transport) : NewSystemSocketTransport()) {}

TCorvaneClientSocket::~TCorvaneClientSocket() {
  try {
    if (IsConnected) Disconnect();
  } catch (...) {
  }
  if (SocketHandle != -1) CloseQuietly();
}

void TCorvaneClientSocket::CloseQuietly() {
  transport_->Close();
  SocketHandle = -1;
}

void TCorvaneClientSocket::Fail(const std::string& message) {
  std::string text = message;
  if (!(!Transcript.empty() && message.find(Transcript) != std::string::npos))
    text += "\r\nSocket log:\r\n" + Transcript;
  throw ECorvaneSocketError(text);
}

void TCorvaneClientSocket::Connect() {
  if (IsConnected) return;
  StartSocketLibrary();
  SocketHandle = transport_->Open(Transport);
  if (SocketHandle == -1)
    Fail(FormatSocketMessage("Invalid socket: \"%s\".", transport_->ErrorText(transport_->LastError())));
  Address = TSocketAddress();
  Address.Address = transport_->LookupHost(HostName);
  Address.Port = static_cast<std::uint16_t>((PortNumber >> 8) | (PortNumber << 8));
  if (!transport_->Connect(Address.Address, PortNumber)) {
    const std::string reason = transport_->ErrorText(transport_->LastError());
    // The handle is ours until Connect succeeds: close it so a failed attempt leaks nothing.
    CloseQuietly();
    Fail(FormatSocketMessage("Connection error: \"%s\"", reason));
  }
  IsConnected = SocketHandle != -1;
  transport_->SetSendTimeout(TimeoutMs);
  const std::uint32_t a = Address.Address;
  Transcript = "Connected to " + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
               std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + " port " +
               std::to_string(PortNumber) + "\r\n";
}

void TCorvaneClientSocket::Disconnect() {
  if (SocketHandle != -1 && !transport_->Close()) {
    const std::string reason = transport_->ErrorText(transport_->LastError());
    Fail(FormatSocketMessage("Cannot close the socket: \"%s\"", reason));
  }
  SocketHandle = -1;
  Address = TSocketAddress();
  IsConnected = false;
  Transcript.clear();
}

int TCorvaneClientSocket::CheckedResult(int result, const char* call) {
  if (result != -1) return result;
  const int code = transport_->LastError();
  if (code == kSocketWouldBlock) return -1;
  const std::string reason = transport_->ErrorText(code);
  Disconnect();
  if (code != 0) Fail(FormatSocketMessage("Error into \"" + std::string(call) + "\": \"%s\"", reason));
  return result;
}

int TCorvaneClientSocket::SendBuffer(const char* data, int length) {
  if (!IsConnected) return 0;
  return CheckedResult(transport_->Send(data, length), "send");
}

int TCorvaneClientSocket::SendText(std::string_view text) {
  int total = 0;
  for (std::size_t at = 0; at < text.size(); at += kSendSlice) {
    const std::size_t n = std::min<std::size_t>(kSendSlice, text.size() - at);
    total += SendBuffer(text.data() + at, static_cast<int>(n));
    if (OnSendProgress) OnSendProgress(*this, 1 + at + n, text.size());
  }
  return total;
}

int TCorvaneClientSocket::ReceiveBuffer(char* buffer, int size) {
  if (!IsConnected) return 0;
  return CheckedResult(size == -1 ? transport_->Available() : transport_->Receive(buffer, size), "recv");
}

std::string TCorvaneClientSocket::WaitForReply() {
  lastReplyTimedOut_ = lastReplyTooLong_ = lastReplyClosed_ = false;
  const std::uint64_t start = transport_->NowMs();
  std::string reply;
  std::uint64_t lastData = 0;
  std::vector<char> buffer;
  while (IsConnected) {
    const std::uint64_t now = transport_->NowMs();
    const int waiting = ReceiveBuffer(nullptr, -1);
    if (waiting > 0) {
      const std::size_t room = kMaxReply + 1 - std::min(reply.size(), kMaxReply);
      buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(waiting), room));
      const int got = ReceiveBuffer(buffer.data(), static_cast<int>(buffer.size()));
      if (got > 0) {
        reply.append(buffer.data(), static_cast<std::size_t>(got));
        Transcript.append(buffer.data(), static_cast<std::size_t>(got));
        lastData = transport_->NowMs();
        // A datagram is whole; an SMTP reply ends with its final line.
        if (Transport == 2 || SmtpReplyComplete(reply)) break;
        if (reply.size() > kMaxReply) {
          lastReplyTooLong_ = true;
          break;
        }
      }
    } else if (waiting == 0 && transport_->PeerClosed()) {
      lastReplyClosed_ = true;
      break;
    }
    // Overall, also while bytes trickle in.
    if (now - start >= TimeoutMs) {
      lastReplyTimedOut_ = true;
      break;
    }
    // The fallback for a peer that never ends its line.
    if (!reply.empty() && now > lastData && now - lastData > kQuietMs) break;
    transport_->SleepMs(1);
  }
  return reply;
}

std::string TCorvaneClientSocket::ReadReply() {
  std::string reply = WaitForReply();
  if (lastReplyTooLong_) Fail("Socket reply too long.");
  if (reply.empty() && lastReplyClosed_) Fail("Connection closed by the server.");
  if (reply.empty() || lastReplyTimedOut_) Fail("Socket timeout.");
  return reply;
}

void TCorvaneClientSMTP::Connect() {
  TCorvaneClientSocket::Connect();
  if (!ExpectReply({220})) Fail(Transcript);
}

bool TCorvaneClientSMTP::ExpectReply(std::initializer_list<int> codes) {
  const int code = SmtpReplyCode(ReadReply());
  if (code < 0) return false;
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool TCorvaneClientSMTP::SendCommand(std::string_view command, std::initializer_list<int> codes,
                                     std::string_view shownAs) {
  if (command.empty()) return false;
  std::string line(command);
  if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) line += "\r\n";
  bool ok = false;
  if (SendText(line) == static_cast<int>(line.size())) {
    if (shownAs.data() != nullptr)
      Transcript += std::string(shownAs) + "\r\n";
    else
      Transcript += line;
    ok = ExpectReply(codes);
  }
  if (!ok) Fail(Transcript);
  return ok;
}

}  // namespace cv
