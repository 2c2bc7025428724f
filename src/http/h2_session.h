#pragma once
// Internal to the HTTP server: one HTTP/2 connection (RFC 9113) over TLS, with nghttp2
// doing the framing, HPACK and flow control.
//
// Requests reach the same Handler, on the same worker pool, with the same Request/Response
// types as HTTP/1.1 (version 20, tls true, the :authority as a "host" header when the client
// sent none, cookie fields joined with "; "). Responses get the same treatment as on
// HTTP/1.1: before_write hooks, Date, Content-Length, HEAD without a body, a throwing
// handler answered 500 and logged as "http: panic serving <addr>: <what>" — that request
// only: the other streams of the connection go on.
//
// Limits a public server needs:
// - SETTINGS_MAX_CONCURRENT_STREAMS 100 and SETTINGS_MAX_HEADER_LIST_SIZE 64 KiB; a header
//   block over 64 KiB is answered 431 on its stream.
// - Request bodies are capped per request by Options::body_limit (413 on the stream; a
//   Content-Length over the cap is refused before any body arrives). As on HTTP/1.1, up to
//   1 MiB of the rest of such a body is read and dropped, so common clients (curl 7.88
//   among them) report the answer rather than an error; past that the stream is reset
//   with NO_ERROR once the answer is out (RFC 9113 section 8.1).
// - At most 100 requests of one connection are queued or running on the worker pool; past
//   that the connection is not read until handlers finish. Streams the client resets still
//   count until their handler returns, so resetting streams cannot multiply the work
//   (the "rapid reset" attack). Incoming RST_STREAM frames are rate limited as well
//   (burst 200, 33 a second; beyond it the connection is torn down with GOAWAY), as are
//   CONTINUATION frames, SETTINGS and PING acknowledgements (nghttp2's defaults).
// - Timeouts from Options: the first request's header must arrive within header_timeout of
//   the handshake; each stream's header within header_timeout of its first frame; its body
//   within read_timeout of the header; its response within write_timeout (the stream is
//   then reset with CANCEL). A connection without open streams is closed with GOAWAY after
//   idle_timeout. A socket write that makes no progress for write_timeout (idle_timeout when
//   that is 0) closes the connection.
// - Graceful shutdown (CloseIfIdle): GOAWAY naming the last stream accepted; streams in
//   progress finish, then the connection closes.
//
// Threading: everything runs on the connection's strand, except the handler on a worker
// thread, which receives the Request by value and posts the Response back.
#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>  // before asio: Boost 1.74's awaitable.hpp needs it
#include <vector>

#include "http/connection.h"
#include "http/tls_stream.h"

namespace qm::http::detail {

inline constexpr uint32_t kH2MaxConcurrentStreams = 100;
inline constexpr uint32_t kH2MaxHeaderListSize = kMaxHeaderBytes;
inline constexpr int32_t kH2StreamWindow = 1 << 20;
inline constexpr int32_t kH2ConnectionWindow = 16 << 20;
inline constexpr uint64_t kH2ResetBurst = 200;
inline constexpr uint64_t kH2ResetRate = 33;

class H2Session : public ConnectionBase, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(ServerCore& core, TlsStream stream, std::string remote_addr, std::string remote_ip);
  ~H2Session() override;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Register with the core first.
  void Start();
  void CloseIfIdle() override;

 private:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Stream {
    int32_t id = 0;
    Request req;
    std::string authority;
    std::vector<std::string> cookies;
    size_t header_bytes = 0;
    size_t body_cap = 0;
    int reject_status = 0;  // answered by the server itself (413, 431, 400, 500)
    bool headers_done = false;
    bool request_done = false;  // END_STREAM received
    bool dispatched = false;    // handed to (or queued for) the worker pool
    bool responded = false;     // response submitted
    bool cancelled = false;     // reset by a timeout
    bool is_head = false;
    bool response_sent = false;  // the response's END_STREAM has gone out
    size_t discarded = 0;        // body bytes received after an answer of the server's own
    bool upload_stopped = false;
    TimePoint header_deadline = TimePoint::max();
    TimePoint read_deadline = TimePoint::max();
    TimePoint write_deadline = TimePoint::max();
    std::string res_body;
    size_t res_offset = 0;
    BodyHold hold;  // the body's share of Options::body_budget
  };

  bool Init();
  TimePoint Deadline(std::chrono::seconds d) const;
  Stream* Find(int32_t id);

  // nghttp2 callbacks (user_data is the session).
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);

  void HeadersDone(Stream& s, bool end_stream);
  void RequestDone(Stream& s);
  void Reject(Stream& s, int status, std::string_view message);
  void RejectWith(Stream& s, Response res);
  void MaybeStopUpload(Stream& s);
  void Dispatch(Stream& s);
  void RunOnPool(Stream& s);
  void RunHandler(int32_t id, Request req);  // on a worker thread
  void OnHandlerDone(int32_t id, Response res);
  void SubmitResponse(Stream& s, Response res);

  void Read();
  void OnRead(beast::error_code ec, size_t n);
  void Flush();
  void Close();

  bool IsIdle() const { return streams_.empty() && in_flight_ == 0 && waiting_.empty(); }
  TimePoint StreamDeadline(const Stream& s) const;
  TimePoint NextDeadline() const;
  void ArmTimer();
  void OnTimer();

  ServerCore& core_;
  TlsStream stream_;
  net::any_io_executor executor_;
  net::steady_timer timer_;
  const std::string remote_addr_;
  const std::string remote_ip_;
  nghttp2_session* session_ = nullptr;

  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::deque<int32_t> waiting_;  // complete requests waiting for a slot on the pool
  unsigned in_flight_ = 0;       // handlers queued or running on the pool

  std::array<uint8_t, 16 * 1024> read_buf_{};
  std::string out_;
  bool reading_ = false;
  bool read_paused_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool terminating_ = false;
  bool first_request_seen_ = false;
  bool was_idle_ = true;
  TimePoint first_deadline_ = TimePoint::max();
  TimePoint idle_since_{};
  TimePoint write_started_{};
  TimePoint armed_at_ = TimePoint::max();
  uint64_t timer_generation_ = 0;
};

}  // namespace qm::http::detail
