// The mail exchanger of a recipient's domain, found by the library's own DNS query
// over UDP (direct delivery needs no resolver library). Building the query and
// reading the reply are portable; the system's DNS servers come from the IP helper
// library in the target build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct TDnsServer {
  std::string Host;  // dotted address
  std::uint16_t Port = 53;
};

// The public resolver tried after the system's servers.
inline constexpr std::string_view kFallbackDnsServer = "9.9.9.9";
// The identifier of every query ("AA").
inline constexpr std::uint16_t kMxQueryId = 0x4141;

// The system's DNS servers (entries of 0.0.0.0 skipped), then the fallback server.
std::vector<TDnsServer> DefaultDnsServers();

// The part of an address after the first "@" (the whole text without one).
std::string MailDomainOf(std::string_view address);
// Whether a domain can be asked for: labels of 1 to 63 bytes, 253 bytes at most
// (a trailing dot allowed).
bool ValidMailDomain(std::string_view domain);

// The query: identifier, recursion desired, one question of type MX, class IN.
std::string BuildMxQuery(std::string_view domain, std::uint16_t id = kMxQueryId);

// Reads a name at pos (compression pointers followed, at most kMaxDnsJumps of them);
// pos moves past the name as it stands at pos. False for a name that runs past the
// reply, a bad label type, a pointer loop or a name over 255 bytes.
inline constexpr int kMaxDnsJumps = 32;
bool ReadDnsName(std::string_view reply, std::size_t& pos, std::string& name);

// The exchange name of the reply's first MX answer; empty when the reply is not the
// answer to the query id, carries an error code, is cut short or holds no MX record.
std::string ParseMxReply(std::string_view reply, std::uint16_t id = kMxQueryId);

// Asks each server in turn (three attempts each, waits of (timeoutMs + 150) / 3 plus
// 100 ms per attempt) for the mail exchanger of the address's domain. Raises
// ECorvaneSocketError "Cannot resolve the \"<domain>\" MX record." when none answers
// with one, and before any query for a domain that cannot be asked for.
std::string ResolveMXHost(std::string_view address, std::uint32_t timeoutMs,
                          const std::vector<TDnsServer>& servers = DefaultDnsServers());

}  // namespace cv
