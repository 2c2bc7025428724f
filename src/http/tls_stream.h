#pragma once
// Internal to the HTTP server: the TLS stream type and what the HTTP/1.1 connection loop
// needs to know about it (the StreamTraits seam of connection.h). Beast units only.
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <utility>  // before asio: Boost 1.74's awaitable.hpp needs it

#include "http/connection.h"

namespace qm::http::detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
struct StreamTraits<TlsStream> {
  static constexpr bool kTls = true;
  // Half-closes the TCP connection under TLS. No close_notify: the response is delimited by
  // Content-Length, and a client that keeps sending must still be read (the linger phase).
  static void ShutdownSend(TlsStream& s) {
    beast::error_code ec;
    beast::get_lowest_layer(s).socket().shutdown(net::socket_base::shutdown_send, ec);
  }
};

}  // namespace qm::http::detail
