#pragma once
// The HTTP/1.1 server: accepts connections, parses requests, runs a Handler for each one on
// a bounded worker pool and writes its Response. Generic: it knows no routes.
//
// Contract in short:
// - HTTP/1.1 (keep-alive, pipelining answered in order, chunked request bodies) and HTTP/1.0.
// - The Handler never runs on an I/O thread; a slow handler occupies one worker and leaves every
//   other connection alone. Requests of one connection are handled one at a time, in order.
// - Request bodies are read completely (up to the body cap) before the Handler runs. They are
//   handed over as sent: the server decodes no Content-Encoding (gzip is the handler's job).
// - Every response carries Content-Length (except 1xx/204/304, which have no body, and
//   streamed answers, see Response::stream) and Date; HEAD is answered without a body.
//   Errors the server answers itself are plain text.
// - Answers of the server's own, each followed by closing the connection: 400 for a malformed
//   request (or an HTTP/1.1 request without Host), 431 for a header over 64 KiB, 413 for a body
//   over the cap (see Options). After such an answer the connection is half-closed and up to
//   1 MiB / 2 s of what the client still sends is read and dropped, so the client sees the
//   answer rather than a reset. "Expect: 100-continue" is answered only when the body fits.
// - A Handler (or a before_write hook) that throws is contained to its request: the line
//   "http: panic serving <remote_addr>: <what>" is logged, the client gets a plain-text 500 with
//   "Connection: close" (the response is buffered, so nothing was sent yet) and that connection
//   closes. Other requests are unaffected.
// - With Options::tls set the listener speaks TLS only (tls.h), and HTTP/2 as well as
//   HTTP/1.1 (chosen by ALPN; h2_session.h has the HTTP/2 specifics and limits).
//
// This header deliberately includes no Boost: the Beast code lives in server.cc.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/body_budget.h"

namespace qm::http {

struct Request {
  std::string method;  // "GET"
  std::string target;  // the request URI exactly as sent ("/search?q=a")
  std::string path;    // target before '?', not decoded (absolute-form targets: the path part)
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string remote_addr;  // "1.2.3.4:5678" or "[::1]:5678" (IPv4-mapped IPv6 shown as IPv4)
  std::string remote_ip;    // "1.2.3.4" / "::1"
  bool tls = false;
  int version = 11;                           // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2
  std::map<std::string, std::string> params;  // filled by the router
  std::shared_ptr<void> context;              // per-request data of the pipeline (session...)

  // The first value of the header `name` (compared case-insensitively), or "" if absent.
  std::string Header(std::string_view name) const;
};

// Where a streamed answer's body goes (Response::stream). Used on the worker thread that ran
// the handler, only for the length of the stream function.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `data` (waits while the client reads slowly, at most the server's idle_timeout
  // without progress). False once the client is gone or stopped reading: stop producing.
  virtual bool Write(std::string_view data) = 0;
  // False once the client has closed its side of the connection; answers without waiting.
  virtual bool ClientConnected() = 0;
};

struct Response;
// Finishing a deferred answer (Response::defer): fills in the response.
using ResponseFill = std::function<void(Response&)>;
// Called once, from any thread, with the fill that finishes a deferred answer.
using ResponseCompletion = std::function<void(ResponseFill)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Hooks run in order on the worker thread just before the response is handed to the
  // connection (the session layer sets its cookie there). They may change anything.
  std::vector<std::function<void(Response&)>> before_write;
  // When set, `body` is ignored and the body is produced by this function, on the worker
  // thread, after the status and headers have gone out (after the before_write hooks):
  // chunked on HTTP/1.1, until the connection closes on HTTP/1.0. Nothing of the body is
  // held beyond one Write. Not called for HEAD. On HTTP/2 the body is collected first and
  // cut at kMaxCollectedStreamBytes (the function then sees Write fail). A function that
  // throws is logged and ends the connection (the status has already gone out).
  std::function<void(BodyWriter&)> stream;
  // A deferred answer: when set, the handler's worker thread is given back as soon as it
  // returns, and `defer` is called once (on that thread) with a completion. Whoever calls the
  // completion later, from any thread, finishes the answer: its fill runs on a worker thread
  // on this response as the handler left it, then the before_write hooks, then it is written.
  // A completion destroyed uncalled answers a plain 500. Requests of the connection after
  // this one wait, as for a slow handler. Not combined with `stream`.
  std::function<void(ResponseCompletion)> defer;

  // Replaces every header named `name` (case-insensitive) by one with `value`.
  void SetHeader(std::string_view name, std::string_view value);
  // Appends a header, keeping earlier ones with the same name (Set-Cookie).
  void AddHeader(std::string_view name, std::string_view value);
  // The first value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  void RemoveHeader(std::string_view name);
};

// The most an HTTP/2 answer collects of a streamed body (see Response::stream).
inline constexpr size_t kMaxCollectedStreamBytes = size_t{64} << 20;

// Fills `res` as the server's own error answers are: the given status, content type
// "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", body `message` + "\n".
// Other headers already set are kept.
void PlainError(Response& res, int status, std::string_view message);

// Runs on a worker thread. It may block (password hashing, big queries); it may throw (see above).
using Handler = std::function<void(Request&, Response&)>;

class TlsContext;  // tls.h

struct Options {
  // From accepting a connection (or from the first byte of a later request) until the complete
  // request header is in. A client trickling header bytes is cut off when it expires.
  std::chrono::seconds header_timeout{60};
  // How long a keep-alive connection may wait for the next request. While a body is read or a
  // response written, it is also the longest time without any progress (a vanished client).
  std::chrono::seconds idle_timeout{120};
  // Total time for reading a request body; 0 = no limit (slow uploads are fine).
  std::chrono::seconds read_timeout{0};
  // Total time for writing a response; 0 = no limit.
  std::chrono::seconds write_timeout{0};
  // A zero duration above means "no limit" for that stage.

  // Body cap when body_limit is not set. Over the cap: 413, then the connection closes.
  size_t default_body_limit = size_t{64} << 20;
  // Per-request cap decided once the header is read (req.body is still empty). Runs on an I/O
  // thread, so it must be quick; may be null.
  std::function<size_t(const Request&)> body_limit;

  // Called once a request's header is in, before its body is read (on an I/O thread, so it
  // must be quick; may be null). Returning true answers with the `Response` it filled, and
  // the connection closes after it: a request that will be refused never has its body read.
  std::function<bool(const Request&, Response&)> refuse_early;
  // Shared bound on request-body bytes in memory (body_budget.h); null for none. A body
  // with a Content-Length takes its length before it is read, a chunked one as it arrives;
  // the bytes are given back once the handler has run. Beyond the bound: 503 with
  // "Retry-After", then the connection closes.
  std::shared_ptr<BodyBudget> body_budget;
  // The key a request's body is held under in body_budget's bound per key (runs on an I/O
  // thread after refuse_early; may be null): "" for none. By default the peer's address.
  std::function<std::string(const Request&)> body_hold_key;
  // Most connections open at once (0: no limit); one accepted beyond it is closed at once.
  size_t max_connections = 0;

  // When set, every connection is TLS with this context (HTTPS), and req.tls is true.
  std::shared_ptr<TlsContext> tls;

  // Threads parsing and writing (0 is taken as 1), each with an event loop of its own;
  // connections are given to them in turn and stay on theirs.
  unsigned io_threads = 1;
  unsigned worker_threads = 8;  // threads running handlers (0 is taken as 1)
};

class ServerImpl;

// Thread safety: port() and Shutdown() may be called from any thread, including from a
// Handler. Serve() is called once. Destroy the server only after Serve() returned (or when it
// was never called).
class Server {
 public:
  // Binds and listens on `address`: ":8080" (all interfaces, dual-stack [::] when IPv6 is
  // available, else 0.0.0.0), "127.0.0.1:0" (ephemeral port), "[::1]:8080", "localhost:8080".
  // Errors read like "listen tcp :80: bind: address already in use".
  static Result<std::unique_ptr<Server>> Listen(std::string address, Handler handler,
                                                Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when listening on port 0).
  uint16_t port() const;

  // Accepts and serves until Shutdown() has completed; returns Ok then. Blocks the caller, which
  // becomes one of the I/O threads.
  Status Serve();

  // Graceful shutdown, non-blocking (safe inside a Handler): stops accepting, closes connections
  // idle between requests, and lets requests in progress finish (no time limit) — their
  // responses carry "Connection: close". Serve() returns once the last connection is gone
  // (a connection that just sent its last response may take up to the 2 s drain above).
  // Idempotent; may be called before Serve(), which then returns at once.
  void Shutdown();

 private:
  explicit Server(std::unique_ptr<ServerImpl> impl);
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace qm::http
