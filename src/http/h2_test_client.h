/*
 * Drives one HTTP/2 connection from the calling thread. The constructor connects, completes the
 * TLS handshake and sends SETTINGS; Request, SendBody and Reset queue frames and write them at
 * once; PumpUntil reads what the server sends. Received bytes go to nghttp2, whose callbacks
 * record the outcome in a map of per-stream state that the test inspects between calls. Nothing is
 * received outside PumpUntil, so an answer, a reset or a window update shows only after pumping.
 * Check ok() before the other calls, because a failed handshake leaves no nghttp2 session.
 */
#pragma once
// A small HTTP/2 client for tests that need control curl does not give: streams left open,
// bodies sent slowly, streams reset at will, frames the server sends (RST_STREAM, GOAWAY)
// observed. nghttp2's client session over a blocking OpenSSL connection, pumped by the test
// thread. Header-only, test use only.
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/tls_test_support.h"

namespace qm::http::test {

// Stays at one address for its lifetime: the nghttp2 session keeps a pointer to it as the
// callbacks' user data.
class H2TestClient {
 public:
  // What the callbacks have seen of one stream. Entries are never erased, so status, body and
  // close code can still be read after the stream has closed.
  struct StreamState {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    uint32_t close_error = 0;  // the RST_STREAM code, 0 (NO_ERROR) for a normal end
    bool reset_by_server = false;
    // Body still to send (for streams opened with a streamed body).
    std::string pending;
    bool body_finished = true;
  };

  explicit H2TestClient(uint16_t port) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // ALPN wire format: one length byte, then the protocol name. The 3 counts the length byte and
    // "h2" but not the literal's terminating zero.
    static const unsigned char kH2[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_.get(), kH2, 3);
    fd_ = Connect(port);
    if (fd_ < 0) return;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), "tls.test");
    // Each early return leaves ok_ false and session_ null, a state the destructor accepts.
    if (SSL_connect(ssl_.get()) != 1) return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2") return;

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Lets a test send header blocks larger than a well-behaved client would.
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    // nghttp2 copies the options and the callbacks into the session, so both can be freed here.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    ok_ = Send();
  }

  ~H2TestClient() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    // The TLS object goes before the descriptor it uses. SSL_set_fd does not take ownership, hence
    // the explicit close.
    ssl_.reset();
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }
  bool eof() const { return eof_; }
  bool goaway() const { return goaway_; }
  uint32_t goaway_error() const { return goaway_error_; }
  // Reflects the server's SETTINGS only once PumpUntil has read that frame; before that it is
  // nghttp2's initial value.
  uint32_t server_max_streams() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  // An unknown id gets a fresh default entry. The reference stays valid while other streams are
  // added, since a std::map does not move its elements.
  StreamState& stream(int32_t id) { return streams_[id]; }

  // Opens a stream. With `body` nullopt the request ends with its header; otherwise the
  // body is sent (all of it now, or, when `streamed`, as SendBody adds to it).
  int32_t Request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> extra = {},
                  std::optional<std::string> body = std::nullopt, bool streamed = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "tls.test"}, {":path", path}};
    for (auto& f : extra) fields.push_back(std::move(f));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadBody;
    // Without a provider the HEADERS frame itself ends the stream. The id is assigned here, 1 then
    // 3 then 5, even if nghttp2 holds the request back because of the server's stream limit.
    // ReadBody first runs inside Send, so filling pending after this call is early enough.
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        body ? &provider : nullptr, nullptr);
    if (id > 0) {
      StreamState& s = streams_[id];
      if (body) {
        s.pending = std::move(*body);
        s.body_finished = !streamed;
      }
    }
    Send();
    return id;
  }

  // Adds body bytes to a streamed request; `last` ends it.
  void SendBody(int32_t id, const std::string& data, bool last) {
    StreamState& s = streams_[id];
    s.pending += data;
    s.body_finished = last;
    // Once ReadBody has returned NGHTTP2_ERR_DEFERRED, nghttp2 stops asking for data until it is
    // resumed. Bytes that flow control holds back stay in pending and go out during a later
    // PumpUntil.
    nghttp2_session_resume_data(session_, id);
    Send();
  }

  // The stream counts as closed once the frame is written, with close_error NGHTTP2_CANCEL and
  // reset_by_server still false, without waiting for the server.
  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Send();
  }

  // Exchanges frames until `done()` holds (true) or `limit` passes (false).
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end || eof_) return done();
      Send();
      pollfd p{fd_, POLLIN, 0};
      // Bytes OpenSSL has already decrypted do not make the socket readable, so they are checked
      // before polling. The 20 ms wait keeps done() and the limit checked on a silent connection.
      if (SSL_pending(ssl_.get()) == 0 && poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) {
        int err = SSL_get_error(ssl_.get(), n);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_READ) continue;
        eof_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                   static_cast<size_t>(n)) < 0) {
        eof_ = true;
      }
    }
    // Writes out what nghttp2 queued in reply to the last read, such as acknowledgements and
    // window updates.
    Send();
    return true;
  }

  // The end of the connection does not mark a stream closed, so false can mean that as well as a
  // timeout.
  bool WaitClosed(int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return PumpUntil([&] { return streams_[id].closed; }, limit);
  }

 private:
  bool Send() {
    if (session_ == nullptr || eof_) return false;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      // The bytes at data are valid only until the next nghttp2_session_mem_send, so they are
      // written in full before looping. A short count is treated as the end of the connection.
      if (SSL_write(ssl_.get(), data, static_cast<int>(n)) != n) {
        ERR_clear_error();
        eof_ = true;
        return false;
      }
    }
  }

  static H2TestClient* Self(void* u) { return static_cast<H2TestClient*>(u); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    StreamState& s = Self(u)->streams_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s.status = std::stoi(v);
      s.headers.clear();  // a final answer after 100 Continue
    } else {
      s.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* u) {
    Self(u)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* u) {
    StreamState& s = Self(u)->streams_[id];
    s.closed = true;
    s.close_error = error;
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* u) {
    // A GOAWAY may carry code 0, so the flag is what tells a clean shutdown from none received.
    // With several, the last code is kept.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      Self(u)->goaway_ = true;
      Self(u)->goaway_error_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Self(u)->streams_[frame->hd.stream_id].reset_by_server = true;
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* u) {
    StreamState& s = Self(u)->streams_[id];
    if (s.pending.empty() && !s.body_finished) return NGHTTP2_ERR_DEFERRED;
    // With length 16384 and 20000 bytes pending, the first call hands over 16384 and the second
    // 3616. EOF is set only when pending is empty and finished, so an empty finished body returns
    // 0 with EOF.
    size_t n = std::min(length, s.pending.size());
    std::memcpy(buf, s.pending.data(), n);
    s.pending.erase(0, n);
    if (s.pending.empty() && s.body_finished) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<SSL_CTX, OpenSslFree> ctx_;
  std::unique_ptr<SSL, OpenSslFree> ssl_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool ok_ = false;
  bool eof_ = false;
  bool goaway_ = false;
  uint32_t goaway_error_ = 0;
  std::map<int32_t, StreamState> streams_;
};

}  // namespace qm::http::test
