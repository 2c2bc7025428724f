#pragma once
// Reading the two ClientHello extensions the certificate choice depends on — server_name
// (SNI) and application_layer_protocol_negotiation (ALPN) — from inside an OpenSSL client
// hello callback (SSL_CTX_set_client_hello_cb), where SSL_get_servername is not yet set.
// Thread-safe: reads only the given connection.
#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm::acme {

// The host_name entry of a server_name extension body (RFC 6066 section 3), lower case;
// empty when absent or malformed.
std::string ParseServerNameExtension(std::string_view body);
// The protocol names of an ALPN extension body (RFC 7301); empty when malformed.
std::vector<std::string> ParseAlpnExtension(std::string_view body);

// The same, read from the ClientHello of `ssl`. Only valid inside a client hello callback.
std::string ClientHelloServerName(SSL* ssl);
std::vector<std::string> ClientHelloAlpn(SSL* ssl);

}  // namespace qm::acme
