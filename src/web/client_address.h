#pragma once
// Which client a request comes from when the server sits behind reverse proxies.
//
// The proxies are named by the administrator (QM_TRUSTED_PROXIES: addresses and CIDR blocks,
// IPv4 and IPv6, separated by commas). Only a peer in that list is believed about the client
// it forwards for; anyone else could write any address into a header. Behind a trusted peer
// the client is the right-most address of the forwarding chain that is not itself a trusted
// proxy: every hop appends the address it saw, so entries left of it may be forged by the
// client, entries right of it were written by our own proxies.
//
// Pure; thread-safe once built.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qm::web {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // "10.0.0.2, 192.168.0.0/16, fd00::/8"; blanks around entries are ignored, an empty text
  // gives an empty list. Fails on an entry that is no address or block (naming it).
  static Result<TrustedProxies> Parse(std::string_view list);

  // True when `ip` (textual IPv4 or IPv6; IPv4-mapped IPv6 counts as IPv4) is in the list.
  bool Contains(std::string_view ip) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
    bool v6 = false;
    int bits = 0;
  };
  std::vector<Net> nets_;
};

// The address a hop named in a forwarding header, without port or brackets, in its canonical
// text ("1.2.3.4", "2001:db8::1"); nullopt when it is no IP address.
std::optional<std::string> CanonicalIP(std::string_view text);

struct ClientAddress {
  std::string ip;             // the client's address (the peer when nothing else is believed)
  bool peer_trusted = false;  // the peer is a trusted proxy: its forwarding headers count
};

// The client of a request from `peer_ip` with `headers` (name, value in the order sent).
// From a trusted peer: the right-most untrusted address of X-Forwarded-For (all such headers
// joined in order), else of the `for=` values of Forwarded; when every hop is trusted, the
// left-most one; an entry that is no address stops the walk at the hop right of it. With
// neither header, Fly-Client-IP when it holds an address (a proxy that passes a client's own
// Fly-Client-IP through still appends to X-Forwarded-For, which then wins).
ClientAddress ResolveClient(const TrustedProxies& proxies, std::string_view peer_ip,
                            const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace qm::web
