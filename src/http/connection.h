#pragma once
// Internal to the HTTP server: one connection's request/response loop on Boost.Beast.
// Only Beast translation units include this (server.cc; a TLS unit later), since Beast is
// slow to compile.
//
// The loop is templated on the stream so TLS can reuse it: a TLS unit specialises
// StreamTraits for beast::ssl_stream<beast::tcp_stream>, completes the handshake and then
// starts a Connection on the stream. Timeouts and closing go through the lowest layer, which
// is the tcp_stream in both cases.
//
// Threading: every member of Connection is touched on the connection's strand (the stream's
// executor), except req_ while the handler runs on a worker thread and, on plain sockets, the
// response members (res_, serializer_, close_after_) that the worker prepares and starts
// sending before handing back — in that phase no I/O is pending, and the hand-over in both
// directions goes through a queue (happens-before).
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>  // before asio: Boost 1.74's awaitable.hpp needs it
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <fmt/format.h>

#include "core/log.h"
#include "http/run_handler.h"
#include "http/server.h"
#include "http/wire.h"
#include "http/worker_pool.h"

namespace qm::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Largest request header accepted (answered 431 beyond).
inline constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
// After an error answer, how much of the client's remaining upload is read and thrown away,
// and for how long at most, so the client reads our answer instead of a connection reset.
// HTTP/2 can then ask the client to stop the upload; HTTP/1.1 can only close, and a client that
// sends its whole body before reading (many do) loses the answer to the reset if we close
// early, so there the allowance is the largest default body cap (ingest, 64 MiB); the time
// limit is what bounds a client that never stops.
inline constexpr size_t kMaxDrainBytes = 1 << 20;
inline constexpr size_t kMaxLingerBytes = size_t{64} << 20;
inline constexpr std::chrono::seconds kDrainTime{2};
inline constexpr size_t kReadChunk = 16 * 1024;

class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection if it is waiting for a new request. Thread-safe.
  virtual void CloseIfIdle() = 0;
};

// State shared by the listener and its connections. Thread-safe.
class ServerCore {
 public:
  ServerCore(Handler h, Options o)
      : handler(std::move(h)), options(std::move(o)), pool(std::max(options.worker_threads, 1u)) {}

  const Handler handler;
  const Options options;
  WorkerPool pool;

  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

  // False once shutdown has begun: the caller drops the connection.
  bool Register(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard lock(mu_);
    if (shutting_down_.load()) return false;
    conns_.emplace(c.get(), c);
    return true;
  }

  void Unregister(ConnectionBase* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    MaybeDrainedLocked();
  }

  // Marks shutdown and returns the live connections (empty if shutdown had already begun).
  std::vector<std::shared_ptr<ConnectionBase>> BeginShutdown() {
    std::vector<std::shared_ptr<ConnectionBase>> live;
    std::lock_guard lock(mu_);
    if (shutting_down_.exchange(true, std::memory_order_acq_rel)) return live;
    for (auto& [ptr, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    return live;
  }

  // True when max_connections are open (connections count while they are registered).
  bool AtConnectionLimit() {
    if (options.max_connections == 0) return false;
    std::lock_guard lock(mu_);
    return conns_.size() >= options.max_connections;
  }

  void AcceptorClosed() {
    std::lock_guard lock(mu_);
    acceptor_closed_ = true;
    MaybeDrainedLocked();
  }

  // `f` runs once, under the registry lock, when shutdown has begun, the acceptor is closed
  // and no connection is left. Pass nullptr to detach (before tearing the server down).
  void SetOnDrained(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_drained_ = std::move(f);
  }

 private:
  void MaybeDrainedLocked() {
    if (shutting_down_.load() && acceptor_closed_ && conns_.empty() && on_drained_) {
      auto f = std::move(on_drained_);
      on_drained_ = nullptr;
      f();
    }
  }

  std::atomic<bool> shutting_down_{false};
  std::mutex mu_;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns_;
  bool acceptor_closed_ = false;
  std::function<void()> on_drained_;
};

// What differs between plain and TLS streams.
template <class Stream>
struct StreamTraits;

template <>
struct StreamTraits<beast::tcp_stream> {
  static constexpr bool kTls = false;
  static int NativeHandle(beast::tcp_stream& s) { return s.socket().native_handle(); }
  static void ShutdownSend(beast::tcp_stream& s) {
    beast::error_code ec;
    s.socket().shutdown(net::socket_base::shutdown_send, ec);
  }
};

template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(ServerCore& core, Stream stream, std::string remote_addr, std::string remote_ip)
      : core_(core),
        stream_(std::move(stream)),
        remote_addr_(std::move(remote_addr)),
        remote_ip_(std::move(remote_ip)) {}

  ~Connection() override { core_.Unregister(this); }

  // Register with the core first; starts the loop on the connection's strand.
  void Start() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      self->header_deadline_ = self->Deadline(self->core_.options.header_timeout);
      self->WaitForRequest();
    });
  }

  void CloseIfIdle() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kIdle) self->Close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  enum class Phase { kIdle, kHeader, kBody, kHandler, kWrite, kLinger, kClosed };

  TimePoint Deadline(std::chrono::seconds d) const {
    return d.count() > 0 ? Clock::now() + d : TimePoint::max();
  }
  // For long transfers: the total deadline, but never more than idle_timeout without progress.
  TimePoint ProgressDeadline(TimePoint total) const {
    return std::min(total, Deadline(core_.options.idle_timeout));
  }
  void SetExpiry(TimePoint t) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (t == TimePoint::max()) {
      lowest.expires_never();
    } else {
      lowest.expires_at(t);
    }
  }

  static bool IsHttpParseError(const beast::error_code& ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
    return ec.category() == category && ec != bhttp::error::end_of_stream &&
           ec != bhttp::error::partial_message;
  }

  // Between requests: wait for the first byte of the next one (kIdle is what Shutdown closes).
  void WaitForRequest() {
    if (core_.shutting_down()) return Close();
    bool first = served_ == 0;
    if (buffer_.size() > 0) return ReadHeader(first);  // pipelined request already here
    phase_ = Phase::kIdle;
    SetExpiry(first ? header_deadline_ : Deadline(core_.options.idle_timeout));
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this(), first](
                                                             beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHeader(first);
    });
  }

  void ReadHeader(bool first) {
    phase_ = Phase::kHeader;
    // The first request's clock started at accept; later ones start at their first byte.
    if (!first) header_deadline_ = Deadline(core_.options.header_timeout);
    SetExpiry(header_deadline_);
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // No body limit yet: with one, Beast fails the header read itself on a large
    // Content-Length, before we could answer 413. (Not boost::none: Beast 1.74 compares the
    // length against the empty optional and fails every Content-Length.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    head_ = false;
    version_ = 11;
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return Reject(431, "Request Header Fields Too Large");
      // The parser's own refusal of a Transfer-Encoding (a coding after a Content-Length, a
      // second chunked): answered as every framing it does not take, below.
      if (ec == bhttp::error::bad_transfer_encoding) {
        return Reject(501, "Not Implemented: unsupported Transfer-Encoding");
      }
      if (IsHttpParseError(ec)) return Reject(400, "Bad Request");
      return Close();  // timeout, client gone, or closed by Shutdown
    }
    auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    if (version_ >= 11 && msg.find(bhttp::field::host) == msg.end()) {
      return Reject(400, "Bad Request: missing required Host header");
    }
    // Only chunked framing is understood. Any other coding (alone, stacked, or beside a
    // Content-Length) leaves the body's end unknown here while a proxy in front may frame it
    // differently, so the request is refused rather than guessed at.
    if (msg.find(bhttp::field::transfer_encoding) != msg.end() && !OnlyChunked(msg)) {
      return Reject(501, "Not Implemented: unsupported Transfer-Encoding");
    }

    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    SplitTarget(req_.target, req_.path, req_.query);
    req_.version = version_;
    for (const auto& field : msg) {
      req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req_.remote_addr = remote_addr_;
    req_.remote_ip = remote_ip_;
    req_.tls = StreamTraits<Stream>::kTls;

    size_t cap = core_.options.default_body_limit;
    if (core_.options.body_limit) {
      try {
        cap = core_.options.body_limit(req_);
      } catch (const std::exception& e) {
        QM_LOG("http: panic serving {}: {}", remote_addr_, e.what());
        return Reject(500, "Internal Server Error");
      } catch (...) {
        QM_LOG("http: panic serving {}: unknown exception", remote_addr_);
        return Reject(500, "Internal Server Error");
      }
    }
    if (core_.options.refuse_early) {
      Response early;
      bool refuse = false;
      try {
        refuse = core_.options.refuse_early(req_, early);
      } catch (const std::exception& e) {
        QM_LOG("http: panic serving {}: {}", remote_addr_, e.what());
        return Reject(500, "Internal Server Error");
      } catch (...) {
        QM_LOG("http: panic serving {}: unknown exception", remote_addr_);
        return Reject(500, "Internal Server Error");
      }
      if (refuse) return RejectWith(std::move(early));
    }
    if (auto length = parser_->content_length(); length && *length > cap) {
      return Reject(413, "Request Entity Too Large");
    }
    parser_->body_limit(static_cast<uint64_t>(cap));
    if (parser_->is_done()) return Dispatch();
    body_hold_ = BodyHold(core_.options.body_budget, core_.options.body_hold_key
                                                        ? core_.options.body_hold_key(req_)
                                                        : req_.remote_ip);
    // A declared length is taken before a byte of the body is read.
    if (auto length = parser_->content_length(); length && !body_hold_.GrowTo(*length)) {
      return RejectBusy();
    }

    if (version_ >= 11 && EqualsIgnoreCase(req_.Header("Expect"), "100-continue")) {
      // The client waits for this before sending the body; sent only once the cap allows it.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      phase_ = Phase::kBody;
      SetExpiry(ProgressDeadline(Deadline(core_.options.write_timeout)));
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    body_deadline_ = Deadline(core_.options.read_timeout);
    ReadBodySome();
  }

  void ReadBodySome() {
    SetExpiry(ProgressDeadline(body_deadline_));
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBodySome(ec); });
  }

  void OnBodySome(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::body_limit) return Reject(413, "Request Entity Too Large");
      if (IsHttpParseError(ec)) return Reject(400, "Bad Request");
      return Close();
    }
    // A chunked body takes its bytes as they arrive.
    if (!body_hold_.GrowTo(parser_->get().body().size())) return RejectBusy();
    if (!parser_->is_done()) return ReadBodySome();
    Dispatch();
  }

  void Dispatch() {
    phase_ = Phase::kHandler;
    auto& msg = parser_->get();
    req_.body = std::move(msg.body());
    keep_alive_ = msg.keep_alive();
    parser_.reset();
    SetExpiry(TimePoint::max());
    core_.pool.Submit([self = this->shared_from_this()] { self->RunHandler(); });
  }

  // On a worker thread.
  void RunHandler() {
    Response res;
    bool failed = RunHandlerContained(core_.handler, req_, res, remote_addr_);
    req_ = Request{};  // releases the pipeline's per-request data here, off the I/O thread
    body_hold_.Reset();
    if (res.defer && !failed) {
      // The worker goes back to the pool; whoever completes the answer sends it.
      return StartDeferred(core_.pool, std::move(res), remote_addr_,
                           [self = this->shared_from_this()](Response done, bool done_failed) {
                             self->Respond(std::move(done), done_failed);
                           });
    }
    if (res.stream && !failed) return RunStream(std::move(res));
    Respond(std::move(res), failed);
  }

  // On a worker thread: hands a finished answer to the connection.
  void Respond(Response res, bool failed) {
    if constexpr (!StreamTraits<Stream>::kTls) {
      // A plain socket is written from here as far as it takes the answer without waiting,
      // so the client does not also wait for the hand-back to the I/O thread; that thread
      // then only finishes what is left. No I/O is pending on the stream in this phase.
      PrepareResponse(std::move(res), failed);
      SendWithoutWaiting();
      net::post(stream_.get_executor(),
                [self = this->shared_from_this()] { self->StartWrite(); });
    } else {
      net::post(stream_.get_executor(),
                [self = this->shared_from_this(), res = std::move(res), failed]() mutable {
                  self->WriteResponse(std::move(res), failed);
                });
    }
  }

  // ---- Streamed answers (Response::stream), on the worker thread ----------------------
  // The worker writes each piece through the strand and waits for it, so the I/O thread
  // stays free and the stream is never touched by two threads at once.

  class StreamWriter : public BodyWriter {
   public:
    StreamWriter(Connection& c, bool chunked) : c_(c), chunked_(chunked) {}
    bool Write(std::string_view data) override {
      if (failed_) return false;
      if (data.empty()) return true;
      if (chunked_) {
        std::string framed = fmt::format("{:x}\r\n", data.size());
        framed.append(data);
        framed.append("\r\n");
        failed_ = !c_.WriteAndWait(framed);
      } else {
        failed_ = !c_.WriteAndWait(data);
      }
      return !failed_;
    }
    bool ClientConnected() override {
      if (failed_) return false;
      pollfd p{};
      p.fd = beast::get_lowest_layer(c_.stream_).socket().native_handle();
      p.events = POLLRDHUP;
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
        failed_ = true;
      }
      return !failed_;
    }
    bool failed() const { return failed_; }

   private:
    Connection& c_;
    const bool chunked_;
    bool failed_ = false;
  };

  // Sends `data` on the strand and waits for the write to finish; false on any failure
  // (client gone, no progress within idle_timeout, the write deadline).
  bool WriteAndWait(std::string_view data) {
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    net::post(stream_.get_executor(), [this, data, &done] {
      phase_ = Phase::kWrite;
      SetExpiry(ProgressDeadline(write_deadline_));
      net::async_write(stream_, net::buffer(data.data(), data.size()),
                       [&done](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    return !result.get();
  }

  // The status line and headers of a streamed answer: no Content-Length; chunked on
  // HTTP/1.1, delimited by closing on HTTP/1.0.
  std::string StreamHead(const Response& res, bool chunked, bool close) const {
    std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
    std::string out =
        fmt::format("HTTP/{}.{} {} {}\r\n", version_ / 10, version_ % 10, res.status, reason);
    bool has_date = false;
    for (const auto& [name, value] : res.headers) {
      if (!IsValidHeaderName(name)) continue;
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
          EqualsIgnoreCase(name, "Connection")) {
        continue;
      }
      if (EqualsIgnoreCase(name, "Date")) has_date = true;
      out += name + ": " + SanitizeHeaderValue(value) + "\r\n";
    }
    if (!has_date) out += "Date: " + FormatHttpDate(std::time(nullptr)) + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    out += close ? "Connection: close\r\n" : (version_ < 11 ? "Connection: keep-alive\r\n" : "");
    out += "\r\n";
    return out;
  }

  void RunStream(Response res) {
    const bool chunked = version_ >= 11;
    bool close = !keep_alive_ || core_.shutting_down() || !chunked ||
                 EqualsIgnoreCase(res.Header("Connection"), "close");
    if (res.status < 200 || res.status > 999) res.status = 500;
    write_deadline_ = Deadline(core_.options.write_timeout);
    bool ok = WriteAndWait(StreamHead(res, chunked, close));
    if (ok && !head_) {
      StreamWriter writer(*this, chunked);
      try {
        res.stream(writer);
        ok = !writer.failed();
      } catch (const std::exception& e) {
        QM_LOG("http: panic streaming to {}: {}", remote_addr_, e.what());
        ok = false;
      } catch (...) {
        QM_LOG("http: panic streaming to {}: unknown exception", remote_addr_);
        ok = false;
      }
      if (ok && chunked) ok = WriteAndWait("0\r\n\r\n");
    }
    res = Response{};  // the stream function's state goes here, off the I/O thread
    net::post(stream_.get_executor(), [self = this->shared_from_this(), ok, close] {
      if (!ok) return self->Close();
      ++self->served_;
      if (close) return self->Linger();
      self->WaitForRequest();
    });
  }

  // A blocking-style stream over the socket that never blocks: write_some sends what the
  // kernel takes at once and reports would_block otherwise. Used only while no Asio
  // operation is pending on the socket.
  struct NonBlockingSocket {
    int fd;
    template <class Buffers>
    size_t write_some(const Buffers& buffers, beast::error_code& ec) {
      iovec iov[16];
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers);
           it != net::buffer_sequence_end(buffers) && n < std::size(iov); ++it) {
        net::const_buffer b = *it;
        iov[n].iov_base = const_cast<void*>(b.data());
        iov[n].iov_len = b.size();
        ++n;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        ec = (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? beast::error_code(net::error::would_block)
                 : beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      ec = {};
      return static_cast<size_t>(sent);
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
      beast::error_code ec;
      size_t n = write_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  // On the worker thread, before the hand-back: sends as much of the prepared response as
  // the socket takes now. Errors are left for the asynchronous write to meet again.
  void SendWithoutWaiting() {
    if constexpr (!StreamTraits<Stream>::kTls) {
      NonBlockingSocket sock{StreamTraits<Stream>::NativeHandle(stream_)};
      beast::error_code ec;
      while (!ec && !serializer_->is_done()) bhttp::write_some(sock, *serializer_, ec);
    }
  }

  // An answer of the server's own; the connection closes after it.
  // True when the Transfer-Encoding headers, all together, name exactly one coding: chunked.
  static bool OnlyChunked(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
    int codings = 0;
    bool chunked = false;
    auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
      for (const auto& coding : bhttp::token_list(it->value())) {
        ++codings;
        chunked = beast::iequals(coding, "chunked");
      }
    }
    return codings == 1 && chunked;
  }

  void Reject(int status, std::string_view message) {
    Response res;
    PlainError(res, status, message);
    RejectWith(std::move(res));
  }

  void RejectWith(Response res) {
    parser_.reset();
    body_hold_.Reset();
    WriteResponse(std::move(res), /*close=*/true);
  }

  // The shared body budget is spent: the client may try again shortly.
  void RejectBusy() {
    Response res;
    PlainError(res, 503, "Service Unavailable: too many request bodies in memory, try again later");
    res.SetHeader("Retry-After", "5");
    RejectWith(std::move(res));
  }

  void WriteResponse(Response res, bool close) {
    PrepareResponse(std::move(res), close);
    StartWrite();
  }

  // Builds res_ and its serializer from the handler's response. Touches only the response
  // members, so it may run on the worker thread while the handler phase lasts.
  void PrepareResponse(Response res, bool close) {
    close = close || !keep_alive_ || core_.shutting_down();
    if (res.status < 200 || res.status > 999) {
      QM_LOG("http: invalid status {} from handler for {}", res.status, remote_addr_);
      PlainError(res, 500, "Internal Server Error");
    }
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(res.status));
    bool has_date = false;
    std::string head_length;
    for (auto& [name, value] : res.headers) {
      if (!IsValidHeaderName(name)) continue;
      if (EqualsIgnoreCase(name, "Content-Length")) {
        head_length = value;  // kept only for HEAD without a body (the length of the GET)
        continue;
      }
      if (EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
      if (EqualsIgnoreCase(name, "Connection")) {
        if (EqualsIgnoreCase(value, "close")) close = true;
        continue;
      }
      if (EqualsIgnoreCase(name, "Date")) has_date = true;
      res_.insert(name, SanitizeHeaderValue(value));
    }
    if (!has_date) res_.set(bhttp::field::date, FormatHttpDate(std::time(nullptr)));
    if (StatusHasBody(res.status)) {
      bool keep_length = head_ && res.body.empty() && !head_length.empty() &&
                         head_length.find_first_not_of("0123456789") == std::string::npos;
      res_.set(bhttp::field::content_length,
               keep_length ? head_length : std::to_string(res.body.size()));
      if (!head_) res_.body() = std::move(res.body);
    }
    res_.keep_alive(!close);
    close_after_ = close;
    serializer_.emplace(res_);
  }

  // On the strand: writes what is left of the prepared response, then goes on as usual.
  void StartWrite() {
    phase_ = Phase::kWrite;
    write_deadline_ = Deadline(core_.options.write_timeout);
    if (serializer_->is_done()) return OnWriteSome({});
    WriteSome();
  }

  void WriteSome() {
    SetExpiry(ProgressDeadline(write_deadline_));
    bhttp::async_write_some(
        stream_, *serializer_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWriteSome(ec); });
  }

  void OnWriteSome(beast::error_code ec) {
    if (ec) return Close();
    if (!serializer_->is_done()) return WriteSome();
    serializer_.reset();
    res_ = {};
    ++served_;
    if (close_after_) return Linger();
    WaitForRequest();
  }

  // Half-close, then read and discard what the client still sends (bounded), so it sees our
  // answer rather than a reset caused by unread data.
  void Linger() {
    phase_ = Phase::kLinger;
    StreamTraits<Stream>::ShutdownSend(stream_);
    drained_ = 0;
    SetExpiry(Deadline(kDrainTime));
    DrainSome();
  }

  void DrainSome() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kMaxLingerBytes) return self->Close();
                              self->DrainSome();
                            });
  }

  void Close() {
    phase_ = Phase::kClosed;
    parser_.reset();
    body_hold_.Reset();
    beast::get_lowest_layer(stream_).close();
  }

  ServerCore& core_;
  Stream stream_;
  const std::string remote_addr_;
  const std::string remote_ip_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::kIdle;
  uint64_t served_ = 0;
  TimePoint header_deadline_{};
  TimePoint body_deadline_{};
  TimePoint write_deadline_{};
  size_t drained_ = 0;

  // The request being read / handled, and its share of the body budget.
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  BodyHold body_hold_;
  Request req_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;

  // The response being written.
  bhttp::response<bhttp::string_body> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  bool close_after_ = false;
};

}  // namespace qm::http::detail
