/*
 * Finds a domain's mail exchanger by building a DNS query by hand, sending it over UDP and parsing
 * the reply by hand. ResolveMXHost takes the domain from the address and checks it with
 * ValidMailDomain. It then builds one query and sends it to each server, up to three times each,
 * and returns the first exchange name that ParseMxReply finds. ParseMxReply skips the question
 * section and walks the answer records, reading every name with ReadDnsName, which follows
 * compression pointers. Each read is checked against the reply's size, so a short or malformed
 * reply yields an empty result.
 */
#include "ExceptionLog/send/mail/MxLookup.h"

#include <memory>

#include "ExceptionLog/send/mail/ClientSocket.h"

namespace cv {

namespace {

// Big-endian: bytes 0x41 0x41 give 0x4141. The caller must make sure that at + 1 lies inside b.
std::uint16_t Be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

}  // namespace

std::string MailDomainOf(std::string_view address) {
  const std::size_t at = address.find('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

bool ValidMailDomain(std::string_view domain) {
  // The trailing dot goes first, so "example.org." is measured and split as "example.org".
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    // A label runs from start to the next dot or to the end. "a..b" fails on its second label
    // (start 2, dot 2, len 0), and so does a leading dot.
    const std::size_t len = (dot == std::string_view::npos ? domain.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string BuildMxQuery(std::string_view domain, std::uint16_t id) {
  std::string q;
  // The identifier goes first, high byte then low byte.
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  // Ten header bytes: flags 0x0100 (recursion desired), one question, and zero answer, authority
  // and additional records.
  q.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::size_t start = 0;
  // Each label is written as its length byte followed by its bytes: "mail.example.org" becomes 4
  // "mail" 7 "example" 3 "org". After the last label start is size + 1, which ends the loop. An
  // empty domain writes no label.
  while (start <= domain.size() && !domain.empty()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    q += static_cast<char>(dot - start);
    q.append(domain.substr(start, dot - start));
    start = dot + 1;
  }
  // The zero byte ends the name; then come type 15 (MX) and class 1 (IN), two bytes each.
  q.append("\x00\x00\x0F\x00\x01", 5);
  return q;
}

// Labels are appended each with a trailing "." and the last dot is dropped at the end. When there
// is no pointer, pos ends just after the zero byte. After a pointer, pos ends two bytes past the
// first pointer, because the rest of the name lies elsewhere in the reply.
bool ReadDnsName(std::string_view reply, std::size_t& pos, std::string& name) {
  name.clear();
  std::size_t at = pos;
  std::size_t after = 0;
  bool jumped = false;
  int jumps = 0;
  while (true) {
    if (at >= reply.size()) return false;
    const auto len = static_cast<unsigned char>(reply[at]);
    if ((len & 0xC0) == 0xC0) {
      // Counting jumps stops a pointer that leads back to itself, or any cycle, after
      // kMaxDnsJumps.
      if (at + 1 >= reply.size() || ++jumps > kMaxDnsJumps) return false;
      // Only the first pointer sets where reading resumes; later jumps lie inside data that is
      // already referenced.
      if (!jumped) after = at + 2;
      jumped = true;
      at = static_cast<std::size_t>(Be16(reply, at) & 0x3FFF);
      continue;
    }
    if ((len & 0xC0) != 0) return false;  // label types other than plain text
    if (len == 0) {
      ++at;
      break;
    }
    if (at + 1 + len > reply.size()) return false;
    name.append(reply.substr(at + 1, len));
    name += '.';
    if (name.size() > 255) return false;
    at += 1 + len;
  }
  // The root name (a lone zero byte) gives an empty name.
  if (!name.empty()) name.pop_back();
  pos = jumped ? after : at;
  return true;
}

std::string ParseMxReply(std::string_view reply, std::uint16_t id) {
  if (reply.size() < 12) return std::string();
  const std::uint16_t flags = Be16(reply, 2);
  // The reply must carry the query's id, must have the response bit (0x8000) set and must have an
  // rcode (the low 4 bits) of zero.
  if (Be16(reply, 0) != id || (flags & 0x8000) == 0 || (flags & 0x000F) != 0) return std::string();
  const std::uint16_t questions = Be16(reply, 4);
  const std::uint16_t answers = Be16(reply, 6);
  std::size_t pos = 12;
  std::string name;
  for (unsigned i = 0; i < questions; ++i) {
    // Each question is a name followed by 4 bytes of type and class, which are skipped.
    if (!ReadDnsName(reply, pos, name) || pos + 4 > reply.size()) return std::string();
    pos += 4;
  }
  for (unsigned i = 0; i < answers; ++i) {
    // After the name come type (2), class (2), TTL (4) and data length (2): 10 bytes, which is why
    // the length is read at pos + 8.
    if (!ReadDnsName(reply, pos, name) || pos + 10 > reply.size()) return std::string();
    const std::uint16_t type = Be16(reply, pos);
    const std::uint16_t klass = Be16(reply, pos + 2);
    const std::uint16_t length = Be16(reply, pos + 8);
    pos += 10;
    if (pos + length > reply.size()) return std::string();
    // MX data is a 2-byte preference followed by the exchange name, hence at least 3 bytes. The
    // first MX answer wins and preferences are not compared.
    if (type == 15 && klass == 1 && length >= 3) {
      // The exchange name must lie within the record's data (pointers may leave it).
      std::size_t at = pos + 2;
      std::string exchange;
      // Cutting the reply at the record's end keeps the name's own labels inside its data.
      if (!ReadDnsName(reply.substr(0, pos + length), at, exchange)) return std::string();
      return exchange;
    }
    // Any other record, such as a CNAME, is skipped by its data length.
    pos += length;
  }
  return std::string();
}

std::string ResolveMXHost(std::string_view address, std::uint32_t timeoutMs, const std::vector<TDnsServer>& servers) {
  const std::string domain = MailDomainOf(address);
  const std::string failure = FormatSocketMessage("Cannot resolve the \"%s\" MX record.", domain);
  if (!ValidMailDomain(domain)) throw ECorvaneSocketError(failure);
  const std::string query = BuildMxQuery(domain);
  // With timeoutMs 30000, base is 10050, and the three attempts wait 10050, 10150 and 10250 ms.
  const std::uint32_t base = (timeoutMs + 150) / 3;
  for (const TDnsServer& server : servers) {
    for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
      try {
        TCorvaneClientSocket socket(server.Host, server.Port, false, base + 100 * attempt);
        socket.Connect();
        // A short send, an empty reply or a reply without an MX record each use up one attempt on
        // the same server.
        if (socket.SendText(query) != static_cast<int>(query.size())) continue;
        const std::string reply = socket.WaitForReply();
        if (reply.empty()) continue;
        std::string host = ParseMxReply(reply);
        if (!host.empty()) return host;
      } catch (const ECorvaneSocketError&) {
        // An unreachable server (a refused datagram) must not keep the next one,
        // and the fallback, from being asked.
        break;
      }
    }
  }
  // Reached only when every server has used all its attempts or has failed to connect.
  throw ECorvaneSocketError(failure);
}

}  // namespace cv
