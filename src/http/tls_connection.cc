// The TLS handshake and the hand-over to HTTP/1.1 or HTTP/2 by ALPN (see tls_connection.h).
// This unit also instantiates the HTTP/1.1 connection loop for the TLS stream.
#include "http/tls_connection.h"

#include <openssl/ssl.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "http/connection.h"
#include "http/h2_session.h"
#include "http/tls.h"
#include "http/tls_stream.h"

namespace qm::http::detail {

namespace {

// How long the polite close of an acme-tls/1 connection may take.
constexpr std::chrono::seconds kAlpnCloseTime{2};

std::string ErrorText(const beast::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Errors that are only a client going away or a timeout, not worth a log line.
bool Uninteresting(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == net::ssl::error::stream_truncated;
}

class TlsHandshake : public ConnectionBase, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(ServerCore& core, TlsStream stream, std::string remote_addr, std::string remote_ip)
      : core_(core),
        stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        remote_addr_(std::move(remote_addr)),
        remote_ip_(std::move(remote_ip)) {}

  ~TlsHandshake() override { core_.Unregister(this); }

  void Start() {
    net::dispatch(executor_, [self = shared_from_this()] {
      const Options& opt = self->core_.options;
      auto limit = opt.header_timeout.count() > 0 ? opt.header_timeout : opt.idle_timeout;
      auto& tcp = beast::get_lowest_layer(self->stream_);
      if (limit.count() > 0) {
        tcp.expires_after(limit);
      } else {
        tcp.expires_never();
      }
      self->stream_.async_handshake(net::ssl::stream_base::server,
                                    [self](beast::error_code ec) { self->OnHandshake(ec); });
    });
  }

  // A connection still shaking hands has no request in progress: it may go.
  void CloseIfIdle() override {
    net::post(executor_, [self = shared_from_this()] {
      if (!self->handed_over_) beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  void OnHandshake(beast::error_code ec) {
    if (ec) {
      if (!Uninteresting(ec)) {
        QM_LOG("http: TLS handshake error from {}: {}", remote_addr_, ErrorText(ec));
      }
      beast::get_lowest_layer(stream_).close();
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    std::string_view alpn(reinterpret_cast<const char*>(proto), proto != nullptr ? len : 0);

    if (alpn == kAlpnAcmeTls) {
      // RFC 8737: the validator only looks at the certificate. Send close_notify, then close.
      beast::get_lowest_layer(stream_).expires_after(kAlpnCloseTime);
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        beast::get_lowest_layer(self->stream_).close();
      });
      return;
    }
    handed_over_ = true;
    if (alpn == kAlpnHttp2) {
      auto session = std::make_shared<H2Session>(core_, std::move(stream_), remote_addr_,
                                                 remote_ip_);
      // Registered before this object unregisters, so a shutdown cannot miss it.
      if (core_.Register(session)) session->Start();
      return;
    }
    auto conn = std::make_shared<Connection<TlsStream>>(core_, std::move(stream_), remote_addr_,
                                                        remote_ip_);
    if (core_.Register(conn)) conn->Start();
  }

  ServerCore& core_;
  TlsStream stream_;
  net::any_io_executor executor_;  // kept apart: stream_ is moved out at the hand-over
  const std::string remote_addr_;
  const std::string remote_ip_;
  bool handed_over_ = false;
};

}  // namespace

void StartTlsConnection(ServerCore& core, boost::asio::ip::tcp::socket socket,
                        std::string remote_addr, std::string remote_ip) {
  auto handshake = std::make_shared<TlsHandshake>(
      core, TlsStream(beast::tcp_stream(std::move(socket)), core.options.tls->asio_context()),
      std::move(remote_addr), std::move(remote_ip));
  if (!core.Register(handshake)) return;  // shutting down: dropping it closes the socket
  handshake->Start();
}

}  // namespace qm::http::detail
