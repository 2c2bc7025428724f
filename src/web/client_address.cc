/*
 * Finds the client behind a chain of reverse proxies. Parse turns the administrator's list into
 * address and prefix pairs, and ResolveClient asks Contains first about the peer and then about
 * each hop, walking the forwarding chain from right to left. Both sides go through ParseAddr,
 * which stores addresses as network-order bytes with a family flag, so that differently written
 * forms of one address compare equal. The split pieces are views into the input text, which must
 * outlive them.
 */
#include "web/client_address.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

namespace qm::web {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Parses an address; IPv4-mapped IPv6 becomes IPv4.
bool ParseAddr(std::string_view text, std::array<uint8_t, 16>& out, bool& v6) {
  // 45 characters is the longest textual IPv6 address, one with an IPv4 tail; the limit also keeps
  // the copy and its terminator inside `buf`.
  if (text.empty() || text.size() > 45) return false;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  out.fill(0);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, buf, &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(out.data(), a6.s6_addr + 12, 4);
      v6 = false;
    } else {
      std::memcpy(out.data(), a6.s6_addr, 16);
      v6 = true;
    }
    return true;
  }
  return false;
}

// "1.2.3.4", "1.2.3.4:80", "[2001:db8::1]:80", "2001:db8::1", quoted or not → the address.
std::string_view StripHop(std::string_view hop) {
  hop = Trim(hop);
  if (hop.size() >= 2 && hop.front() == '"' && hop.back() == '"') {
    hop = hop.substr(1, hop.size() - 2);
  }
  if (!hop.empty() && hop.front() == '[') {
    size_t close = hop.find(']');
    // An unclosed bracket gives an empty view, which ParseAddr then rejects.
    return close == std::string_view::npos ? std::string_view() : hop.substr(1, close - 1);
  }
  // One colon: IPv4 with a port. More: a bare IPv6 address.
  size_t colon = hop.find(':');
  if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
    return hop.substr(0, colon);
  }
  return hop;
}

// Keeps empty pieces: "a,,b" gives three entries and an empty text gives one. Parse skips blanks,
// but in a forwarding chain an empty entry is an unreadable hop and ends the walk.
void SplitAppend(std::string_view value, std::vector<std::string_view>& out) {
  while (true) {
    size_t comma = value.find(',');
    out.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The `for=` value of one Forwarded element ("for=1.2.3.4;proto=https"), or "" without one.
std::string_view ForwardedFor(std::string_view element) {
  while (!element.empty()) {
    size_t semi = element.find(';');
    std::string_view pair = Trim(element.substr(0, semi));
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && SameName(Trim(pair.substr(0, eq)), "for")) {
      // Quotes, brackets and port are left on; CanonicalIP removes them later through StripHop.
      return pair.substr(eq + 1);
    }
    if (semi == std::string_view::npos) break;
    element.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

std::optional<std::string> CanonicalIP(std::string_view text) {
  std::array<uint8_t, 16> addr;
  bool v6 = false;
  if (!ParseAddr(StripHop(text), addr, v6)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  std::vector<std::string_view> entries;
  SplitAppend(list, entries);
  for (std::string_view raw : entries) {
    std::string_view entry = Trim(raw);
    if (entry.empty()) continue;
    Net net;
    std::string_view addr = entry;
    // -1 means no prefix was written, which differs from an explicit "/0" that matches the whole
    // family.
    int bits = -1;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::string_view len = entry.substr(slash + 1);
      // At most three digits, so the sum below stays under 1000 and cannot overflow.
      if (len.empty() || len.size() > 3) return Failf("trusted proxy \"{}\": bad prefix length", entry);
      bits = 0;
      for (char c : len) {
        if (c < '0' || c > '9') return Failf("trusted proxy \"{}\": bad prefix length", entry);
        bits = bits * 10 + (c - '0');
      }
    }
    // The address is parsed without StripHop, so a list entry with a port or brackets is an error.
    if (!ParseAddr(addr, net.addr, net.v6)) {
      return Failf("trusted proxy \"{}\" is no IP address or CIDR block", entry);
    }
    int max_bits = net.v6 ? 128 : 32;
    if (bits > max_bits) return Failf("trusted proxy \"{}\": prefix longer than the address", entry);
    // A plain address becomes a block of one: 32 bits for IPv4, 128 for IPv6.
    net.bits = bits < 0 ? max_bits : bits;
    out.nets_.push_back(net);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  if (nets_.empty()) return false;
  std::array<uint8_t, 16> addr;
  bool v6 = false;
  if (!ParseAddr(ip, addr, v6)) return false;
  for (const Net& n : nets_) {
    // An IPv4 address fills only the first four bytes, so comparing across families could match by
    // accident.
    if (n.v6 != v6) continue;
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(addr.data(), n.addr.data(), full) != 0) continue;
    // With a /128 block `full` is 16, one past the array, so the partial byte may be read only
    // when bits remain.
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((addr[full] & mask) != (n.addr[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

ClientAddress ResolveClient(const TrustedProxies& proxies, std::string_view peer_ip,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  ClientAddress out{std::string(peer_ip), false};
  if (!proxies.Contains(peer_ip)) return out;
  out.peer_trusted = true;
  std::vector<std::string_view> xff, forwarded;
  std::string_view fly;
  for (const auto& [name, value] : headers) {
    if (SameName(name, "X-Forwarded-For")) {
      SplitAppend(value, xff);
    } else if (SameName(name, "Forwarded")) {
      std::vector<std::string_view> elements;
      SplitAppend(value, elements);
      // An element without `for=` still adds an empty hop, so the walk stops there instead of
      // skipping past it.
      for (auto e : elements) forwarded.push_back(ForwardedFor(e));
    } else if (fly.empty() && SameName(name, "Fly-Client-IP")) {
      fly = value;
    }
  }
  const auto& chain = !xff.empty() ? xff : forwarded;
  // Fly's edge sends both; a proxy that does not strip a client's own Fly-Client-IP does
  // write X-Forwarded-For, so the chain is believed first.
  if (chain.empty()) {
    if (auto ip = CanonicalIP(fly); ip && !fly.empty()) out.ip = *ip;
    return out;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto ip = CanonicalIP(*it);
    if (!ip) break;  // a hop we cannot read: keep the last one that a trusted proxy vouched for
    out.ip = *ip;
    if (!proxies.Contains(*ip)) break;
  }
  return out;
}

}  // namespace qm::web
