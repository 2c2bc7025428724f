#pragma once
// Internal to the HTTP server: how a TLS connection starts. server.cc hands every accepted
// socket of a TLS listener to StartTlsConnection, which runs the handshake (bounded by the
// header timeout, or the idle timeout when that is 0) and then, by the ALPN protocol:
//   "h2"          -> an HTTP/2 session (h2_session.h);
//   "http/1.1"/none -> the HTTP/1.1 connection loop of connection.h on the TLS stream;
//   "acme-tls/1"  -> nothing: a TLS-ALPN-01 validation only needs the handshake, so the
//                    connection is closed right after it.
// A handshake that fails is logged as "http: TLS handshake error from <addr>: <reason>".
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <utility>  // before asio: Boost 1.74's awaitable.hpp needs it

namespace qm::http::detail {

class ServerCore;

// core.options.tls must be set. Runs on the socket's executor (a strand of its own).
void StartTlsConnection(ServerCore& core, boost::asio::ip::tcp::socket socket,
                        std::string remote_addr, std::string remote_ip);

}  // namespace qm::http::detail
