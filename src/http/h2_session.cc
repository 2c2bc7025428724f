// HTTP/2 on nghttp2: the read/write pump, request assembly, dispatch to the worker pool and
// the per-stream deadlines. The contract is in h2_session.h.
#include "http/h2_session.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/log.h"
#include "http/run_handler.h"
#include "http/wire.h"

namespace qm::http::detail {

namespace {

// Chunk of pending frames written at once (bounded so one stream cannot build a huge buffer).
constexpr size_t kWriteChunk = 64 * 1024;

// ASCII letters alone are changed, independent of locale; other bytes pass through. SubmitResponse
// needs this because HTTP/2 field names must be lower case and DroppedResponseHeader compares
// exactly.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header fields HTTP/2 forbids in a response (RFC 9113 section 8.2.2) or that the server
// computes itself.
// A streamed body (Response::stream) collected into the response, up to
// kMaxCollectedStreamBytes: the session sends whole bodies only.
class CollectingWriter : public BodyWriter {
 public:
  // Holds a reference, so the target string has to outlive the writer.
  explicit CollectingWriter(std::string& out) : out_(out) {}
  bool Write(std::string_view data) override {
    // Checked before appending, so a refused chunk leaves the collected bytes as they were; a
    // total exactly at the limit is still accepted.
    if (out_.size() + data.size() > kMaxCollectedStreamBytes) return false;
    out_.append(data);
    return true;
  }
  bool ClientConnected() override { return true; }

 private:
  std::string& out_;
};

// Runs on a pool thread, called by RunHandler, and turns a streamed response into a plain one so
// that SubmitResponse has one kind of body to handle. The stream function is moved out first,
// which leaves res free to be replaced if it throws.
void CollectStream(Response& res, bool head, const std::string& remote_addr) {
  auto stream = std::move(res.stream);
  res.stream = nullptr;
  res.body.clear();
  // For HEAD the stream function is never run; the body stays empty and SubmitResponse can use the
  // handler's own Content-Length.
  if (head) return;
  CollectingWriter writer(res.body);
  try {
    stream(writer);
  } catch (const std::exception& e) {
    QM_LOG("http: panic streaming to {}: {}", remote_addr, e.what());
    // Nothing has been sent yet, so the partial body and the handler's headers can still be thrown
    // away and the status changed to 500.
    res = Response{};
    PlainError(res, 500, "Internal Server Error");
  } catch (...) {
    QM_LOG("http: panic streaming to {}: unknown exception", remote_addr);
    res = Response{};
    PlainError(res, 500, "Internal Server Error");
  }
}

bool DroppedResponseHeader(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "content-length";
}

// The result points into both strings without copying. They must stay alive and unmoved until the
// nghttp2 submit call returns; without the NO_COPY flags nghttp2 makes its own copies there. The
// const_casts are there because the C struct has non-const pointers.
nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

H2Session* Self(void* user) { return static_cast<H2Session*>(user); }

}  // namespace

// Members are initialised in declaration order: executor_ is read from the member stream_, and
// timer_ is built on executor_, so the three have to stay declared in that order.
H2Session::H2Session(ServerCore& core, TlsStream stream, std::string remote_addr,
                     std::string remote_ip)
    : core_(core),
      stream_(std::move(stream)),
      executor_(stream_.get_executor()),
      timer_(executor_),
      remote_addr_(std::move(remote_addr)),
      remote_ip_(std::move(remote_ip)) {}

// Pending I/O, the timer and pool tasks each hold a shared_ptr to the session, so this runs once
// the last of them lets go, possibly on a pool thread. session_ is still null if Init never got as
// far as creating it.
H2Session::~H2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  core_.Unregister(this);
}

// A zero or negative duration means no limit. TimePoint::max() stands for that, so that deadlines
// can be combined with std::min without a special case.
H2Session::TimePoint H2Session::Deadline(std::chrono::seconds d) const {
  return d.count() > 0 ? Clock::now() + d : TimePoint::max();
}

// Null means the stream has gone, which is normal for work that comes back later with just an id.
// The pointer holds until the entry is erased; other insertions or erasures do not move the
// Stream, as the map owns it through a unique_ptr.
H2Session::Stream* H2Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Creates the nghttp2 session and queues the initial SETTINGS; nothing reaches the socket until
// Start calls Flush. If a step after the creation fails, the destructor frees session_.
bool H2Session::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Session::OnFrameSend);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Rapid reset (CVE-2023-44487): a client resetting streams faster than this gets GOAWAY.
  nghttp2_option_set_stream_reset_rate_limit(opt, kH2ResetBurst, kH2ResetRate);
  // Closed streams are not kept for the RFC 7540 priority tree (which is switched off below).
  nghttp2_option_set_no_closed_streams(opt, 1);
  // nghttp2 copies the callbacks and options, so both can be deleted right after this call whether
  // or not it succeeded. The `this` passed here is the user pointer that Self casts back in the
  // callbacks.
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // Stream id 0 means the connection as a whole. SETTINGS can change only the per-stream windows,
  // so the connection window needs its own call.
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               kH2ConnectionWindow) == 0;
}

// Moves onto the executor, where session_, streams_ and the flags are used without a lock. The
// object must already be owned by a shared_ptr. SETTINGS go out before the first read, and the
// timer is armed last, when the state it looks at is set.
void H2Session::Start() {
  net::dispatch(executor_, [self = shared_from_this()] {
    auto& opt = self->core_.options;
    // The handshake's deadline is still set on the socket; this session keeps its own.
    beast::get_lowest_layer(self->stream_).expires_never();
    // Limits the wait for the first complete request header. With header_timeout 0 and
    // idle_timeout 60 s it is 60 s from now; with both 0 there is no limit.
    self->first_deadline_ =
        self->Deadline(opt.header_timeout.count() > 0 ? opt.header_timeout : opt.idle_timeout);
    if (!self->Init()) {
      QM_LOG("http2: cannot set up a session for {}", self->remote_addr_);
      return self->Close();
    }
    // CloseIfIdle does nothing while session_ is null, so a shutdown that began before Init has to
    // be picked up here. Last stream id 0 tells the client that none of its streams will be
    // processed.
    if (self->core_.shutting_down()) {
      nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    }
    self->Flush();
    self->Read();
    self->ArmTimer();
  });
}

// Posts to the executor, so it can be called from another thread. An idle connection closes once
// the GOAWAY is written and Flush finds nothing left to read or write; a busy one gets there after
// its last stream.
void H2Session::CloseIfIdle() {
  net::post(executor_, [self = shared_from_this()] {
    if (self->closed_ || self->session_ == nullptr) return;
    // No new streams past the last one accepted; the open ones finish.
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    self->Flush();
    self->ArmTimer();
  });
}

// ---- Receiving -------------------------------------------------------------------------

int H2Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Trailers also arrive as HEADERS but with another category; they belong to an existing entry
  // and must not replace it.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Session* self = Self(user);
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  s->header_deadline = self->Deadline(self->core_.options.header_timeout);
  self->streams_[s->id] = std::move(s);
  return 0;
}

int H2Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  Stream* s = Self(user)->Find(frame->hd.stream_id);
  // Trailers are not passed on (nghttp2 bounds their size through the HPACK field limit and
  // the CONTINUATION limit).
  if (s == nullptr || s->reject_status != 0 || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  // The size as SETTINGS_MAX_HEADER_LIST_SIZE counts it (RFC 9113 section 6.5.2).
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kH2MaxHeaderListSize) {
    s->reject_status = 431;  // answered once the header block is complete
    s->req.headers.clear();
    s->cookies.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // nghttp2 has checked the pseudo-header rules (RFC 9113 section 8.3) already.
  if (n == ":method") {
    s->req.method = v;
  } else if (n == ":path") {
    s->req.target = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (n.starts_with(':')) {
    // :scheme, :protocol
  } else if (n == "cookie") {
    s->cookies.emplace_back(v);  // may arrive split into several fields (section 8.2.3)
  } else {
    s->req.headers.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

// HEADERS is reported here when its whole block has arrived. A request without a body carries
// END_STREAM on it and passes through HeadersDone and RequestDone in one call; with a body,
// RequestDone follows on the last DATA frame or the trailers.
int H2Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  H2Session* self = Self(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = self->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->HeadersDone(*s, end_stream);
  }
  // HeadersDone may have rejected the stream, but that only queues frames; the entry is still
  // there, so the pointer remains valid.
  if (end_stream) self->RequestDone(*s);
  return 0;
}

int H2Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user) {
  H2Session* self = Self(user);
  Stream* s = self->Find(stream_id);
  if (s == nullptr || s->dispatched) return 0;
  // The stream already has its answer. The rest of the upload is counted and dropped, and the
  // count decides when MaybeStopUpload resets it.
  if (s->reject_status != 0) {
    s->discarded += len;
    self->MaybeStopUpload(*s);
    return 0;
  }
  // Compares with the room left instead of adding, so nothing can overflow, and the min keeps the
  // subtraction from wrapping. With a cap of 100 and 90 bytes stored, 10 more fit and 11 give 413.
  if (len > s->body_cap - std::min(s->body_cap, s->req.body.size())) {
    self->Reject(*s, 413, "Request Entity Too Large");
    return 0;
  }
  // Takes the new total, not the increment. A body without Content-Length is charged to the budget
  // here as it arrives.
  if (!s->hold.GrowTo(s->req.body.size() + len)) {
    self->Reject(*s, 503, "Service Unavailable: too many request bodies in memory, try again later");
    return 0;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// Called from inside nghttp2's receive or send functions, so no Stream pointer may be kept across
// those. in_flight_ is left alone: a running handler holds its slot until OnHandlerDone. An id
// still in waiting_ is skipped there too.
int H2Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  // A handler still running for it finds no stream and drops its response.
  Self(user)->streams_.erase(stream_id);
  return 0;
}

int H2Session::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  // An interim 100 response has no END_STREAM and so does not count as the answer.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  H2Session* self = Self(user);
  if (Stream* s = self->Find(frame->hd.stream_id)) {
    s->response_sent = true;
    self->MaybeStopUpload(*s);
  }
  return 0;
}

// Called both when the response ends and when more upload is dropped, because either can be the
// last condition to come true. upload_stopped keeps the reset from being queued twice.
void H2Session::MaybeStopUpload(Stream& s) {
  // The answer is complete while the client goes on sending a body past the drain allowance:
  // ask it to stop without an error (RFC 9113 section 8.1). Not before the answer is out, as
  // RST_STREAM could overtake its DATA frames.
  if (s.response_sent && !s.request_done && !s.upload_stopped && s.discarded > kMaxDrainBytes) {
    s.upload_stopped = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }
}

// Completes the request and runs the checks that need no body. The order matters: a refusal from
// the limits or refuse_early comes before any budget is reserved, and 100-continue is sent last,
// so a client is not invited to send a body that has just been refused.
void H2Session::HeadersDone(Stream& s, bool end_stream) {
  s.headers_done = true;
  first_request_seen_ = true;
  s.read_deadline = Deadline(core_.options.read_timeout);
  // Kept apart from the request because s.req is emptied on rejection and on dispatch, while
  // SubmitResponse still needs to know.
  s.is_head = s.req.method == "HEAD";
  if (s.reject_status != 0) return Reject(s, s.reject_status, "Request Header Fields Too Large");

  Request& req = s.req;
  if (req.target.empty()) req.target = s.authority;  // CONNECT carries no :path
  SplitTarget(req.target, req.path, req.query);
  req.version = 20;
  req.remote_addr = remote_addr_;
  req.remote_ip = remote_ip_;
  req.tls = true;
  if (!s.authority.empty() && req.Header("host").empty()) {
    req.headers.insert(req.headers.begin(), {"host", s.authority});
  }
  // Fields "a=1" and "b=2" become one header "a=1; b=2", so handlers see a single cookie header as
  // in HTTP/1.
  if (!s.cookies.empty()) {
    std::string joined;
    for (const std::string& c : s.cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req.headers.emplace_back("cookie", std::move(joined));
    s.cookies.clear();
  }
  if (req.Header("host").empty()) return Reject(s, 400, "Bad Request: missing required Host header");

  s.body_cap = core_.options.default_body_limit;
  // This code runs inside an nghttp2 callback, and an exception from the option must not unwind
  // through C frames.
  if (core_.options.body_limit) {
    try {
      s.body_cap = core_.options.body_limit(req);
    } catch (const std::exception& e) {
      QM_LOG("http: panic serving {}: {}", remote_addr_, e.what());
      return Reject(s, 500, "Internal Server Error");
    } catch (...) {
      QM_LOG("http: panic serving {}: unknown exception", remote_addr_);
      return Reject(s, 500, "Internal Server Error");
    }
  }
  // nghttp2 has checked that Content-Length is a number and will match the DATA frames.
  std::string length = req.Header("content-length");
  uint64_t declared = 0;
  auto parsed = std::from_chars(length.data(), length.data() + length.size(), declared);
  // A number too large for 64 bits exceeds whatever cap is set, so it gets 413 as well. A declared
  // length equal to the cap passes; with a cap of 1000, "1001" is refused before its body is read.
  if (!length.empty() && (parsed.ec == std::errc::result_out_of_range ||
                          (parsed.ec == std::errc() && declared > s.body_cap))) {
    return Reject(s, 413, "Request Entity Too Large");
  }
  if (core_.options.refuse_early) {
    Response early;
    bool refuse = false;
    try {
      refuse = core_.options.refuse_early(req, early);
    } catch (...) {
      QM_LOG("http: panic serving {}: exception before the body", remote_addr_);
      return Reject(s, 500, "Internal Server Error");
    }
    if (refuse) return RejectWith(s, std::move(early));
  }
  s.hold = BodyHold(core_.options.body_budget,
                    core_.options.body_hold_key ? core_.options.body_hold_key(req) : req.remote_ip);
  // Reserves the whole declared length at once, so an upload that cannot fit is turned away before
  // it starts rather than halfway through.
  if (!length.empty() && declared > 0 && !s.hold.GrowTo(declared)) {
    return Reject(s, 503, "Service Unavailable: too many request bodies in memory, try again later");
  }
  // With END_STREAM already seen there is no body for the client to hold back, so no interim
  // answer is sent.
  if (!end_stream && EqualsIgnoreCase(req.Header("expect"), "100-continue")) {
    static const std::string kStatus = ":status", k100 = "100";
    nghttp2_nv nv = MakeNv(kStatus, k100);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
  }
}

// request_done is set for rejected streams too: it ends the read deadline and tells
// MaybeStopUpload that there is no upload left to stop.
void H2Session::RequestDone(Stream& s) {
  s.request_done = true;
  if (s.reject_status != 0 || s.dispatched || !s.headers_done) return;
  Dispatch(s);
}

void H2Session::Reject(Stream& s, int status, std::string_view message) {
  Response res;
  PlainError(res, status, message);
  if (status == 503) res.SetHeader("Retry-After", "5");
  RejectWith(s, std::move(res));
}

// A nonzero reject_status is what keeps the stream from the handler: OnDataChunk then drops its
// data and RequestDone returns early. The request and its budget share are released now, as the
// client may go on sending for a while.
void H2Session::RejectWith(Stream& s, Response res) {
  s.reject_status = res.status;
  s.req = Request{};
  s.hold.Reset();
  SubmitResponse(s, std::move(res));
}

// ---- Handlers --------------------------------------------------------------------------

void H2Session::Dispatch(Stream& s) {
  s.dispatched = true;
  // Counts running handlers, not open streams. A client can reset a stream and open another while
  // the first handler still runs, so nghttp2's stream limit alone would not bound the work.
  // Requests above the limit wait in arrival order.
  if (in_flight_ >= kH2MaxConcurrentStreams) {
    waiting_.push_back(s.id);
    return;
  }
  RunOnPool(s);
}

// The request and its hold move into the task, so the handler does not depend on the Stream, which
// may be erased while it runs.
void H2Session::RunOnPool(Stream& s) {
  ++in_flight_;
  // The pool takes copyable tasks: the body's share of the budget rides in a shared_ptr.
  core_.pool.Submit([self = shared_from_this(), id = s.id, req = std::move(s.req),
                     hold = std::make_shared<BodyHold>(std::move(s.hold))]() mutable {
    self->RunHandler(id, std::move(req));
    hold->Reset();  // the body is gone with the request
  });
  s.req = Request{};
}

// Runs on a pool thread and must not touch streams_ or session_; the result goes back by id
// through the executor. Whichever way it ends, OnHandlerDone has to run exactly once, because it
// gives back the in_flight_ slot. After a failure, defer and stream are ignored and res is sent as
// it stands.
void H2Session::RunHandler(int32_t id, Request req) {
  Response res;
  bool failed = RunHandlerContained(core_.handler, req, res, remote_addr_);
  // Has to be read before the request is cleared on the next line.
  const bool head = req.method == "HEAD";
  req = Request{};  // the pipeline's per-request data goes here, off the I/O thread
  if (res.defer && !failed) {
    return StartDeferred(core_.pool, std::move(res), remote_addr_,
                         [self = shared_from_this(), id](Response done, bool) {
                           net::post(self->executor_, [self, id, done = std::move(done)]() mutable {
                             self->OnHandlerDone(id, std::move(done));
                           });
                         });
  }
  if (res.stream && !failed) CollectStream(res, head, remote_addr_);
  net::post(executor_, [self = shared_from_this(), id, res = std::move(res)]() mutable {
    self->OnHandlerDone(id, std::move(res));
  });
}

void H2Session::OnHandlerDone(int32_t id, Response res) {
  // The slot is freed before anything else, even when the stream or the connection has gone.
  --in_flight_;
  if (closed_) return;
  if (Stream* s = Find(id)) SubmitResponse(*s, std::move(res));
  // A loop rather than a single step, since ids whose streams have gone use up no slot.
  while (in_flight_ < kH2MaxConcurrentStreams && !waiting_.empty()) {
    int32_t next = waiting_.front();
    waiting_.pop_front();
    if (Stream* w = Find(next)) RunOnPool(*w);  // skipped when the client reset it meanwhile
  }
  Flush();
  if (read_paused_) {
    // Cleared before the call because Read checks the limit again and may set it once more.
    read_paused_ = false;
    Read();
  }
  ArmTimer();
}

// Queues the answer without writing it; the caller's path must reach Flush, as OnRead,
// OnHandlerDone and OnTimer do. The first answer for a stream wins and later ones are dropped.
void H2Session::SubmitResponse(Stream& s, Response res) {
  if (s.responded) return;
  // Statuses below 200 are interim in HTTP and cannot end a request, so a handler returning 0 or
  // 101 gives the client a 500.
  if (res.status < 200 || res.status > 999) {
    QM_LOG("http: invalid status {} from handler for {}", res.status, remote_addr_);
    PlainError(res, 500, "Internal Server Error");
  }
  s.responded = true;
  s.write_deadline = Deadline(core_.options.write_timeout);

  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.size() + 3);
  // Pseudo-header fields must come before the regular ones, so this one goes in first.
  fields.emplace_back(":status", std::to_string(res.status));
  bool has_date = false;
  std::string head_length;
  for (auto& [name, value] : res.headers) {
    if (!IsValidHeaderName(name)) continue;
    std::string lower = Lower(name);
    if (lower == "content-length") head_length = value;
    if (DroppedResponseHeader(lower)) continue;
    if (lower == "date") has_date = true;
    fields.emplace_back(std::move(lower), SanitizeHeaderValue(value));
  }
  if (!has_date) fields.emplace_back("date", FormatHttpDate(std::time(nullptr)));
  bool send_body = false;
  if (StatusHasBody(res.status)) {
    // A HEAD answer may announce the size a GET would have: "1234" with an empty body is sent as
    // 1234. A value such as "12a", or a request other than HEAD, gets the real body size.
    bool keep_length = s.is_head && res.body.empty() && !head_length.empty() &&
                       head_length.find_first_not_of("0123456789") == std::string::npos;
    fields.emplace_back("content-length",
                        keep_length ? head_length : std::to_string(res.body.size()));
    send_body = !s.is_head && !res.body.empty();
  }
  // Built only when fields is complete: the entries point into its strings, and a growing vector
  // would move them.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(MakeNv(n, v));

  if (send_body) {
    // The body moves into the Stream because nghttp2 fetches it through ReadBody during later
    // sends, long after this call. The provider keeps the Stream's address, so the entry must
    // outlive nghttp2's stream.
    s.res_body = std::move(res.body);
    s.res_offset = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &H2Session::ReadBody;
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
  } else {
    // Without a provider the HEADERS frame itself carries END_STREAM, which OnFrameSend takes as
    // the end of the response.
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
  }
}

ssize_t H2Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  // length is what the frame size and flow control allow at the moment. A body of 40000 bytes
  // asked for 16384 at a time goes out as 16384, 16384 and 7232, the last with EOF.
  size_t n = std::min(length, s->res_body.size() - s->res_offset);
  std::memcpy(buf, s->res_body.data() + s->res_offset, n);
  s->res_offset += n;
  if (s->res_offset == s->res_body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Swapping gives the memory back at once, where clear() could keep the capacity until the
    // stream closes.
    std::string().swap(s->res_body);
  }
  return static_cast<ssize_t>(n);
}

// ---- I/O -------------------------------------------------------------------------------

void H2Session::Read() {
  // One read at a time, as they all use read_buf_.
  if (closed_ || reading_) return;
  // Back-pressure: no more requests from this client until its handlers catch up.
  if (in_flight_ + waiting_.size() >= kH2MaxConcurrentStreams) {
    read_paused_ = true;
    return;
  }
  reading_ = true;
  stream_.async_read_some(net::buffer(read_buf_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->OnRead(ec, n);
                          });
}

void H2Session::OnRead(beast::error_code ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) return Close();  // client gone, or closed by a timeout
  // Runs the On* callbacks above before it returns; the frames they queue are written by the Flush
  // below.
  ssize_t rv = nghttp2_session_mem_recv(session_, read_buf_.data(), n);
  if (rv < 0) {
    // Not HTTP/2 at all, or a flood nghttp2 refuses to process further.
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      QM_LOG("http2: closing connection from {}: {}", remote_addr_,
             nghttp2_strerror(static_cast<int>(rv)));
    }
    return Close();
  }
  Flush();
  // Flush may have closed the session, and nghttp2 wants no more input once the connection is
  // ending.
  if (!closed_ && nghttp2_session_want_read(session_) != 0) Read();
  ArmTimer();
}

// Only one write is outstanding, and out_ must not change until it completes. Calls made meanwhile
// return at once; the completion handler calls Flush again and picks up what they queued.
void H2Session::Flush() {
  if (closed_ || writing_) return;
  out_.clear();
  // The size is tested before a piece is added, so out_ can pass kWriteChunk by one piece. The
  // bytes are copied because nghttp2's pointer is valid only until the next mem_send.
  while (out_.size() < kWriteChunk) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out_.empty()) {
    // GOAWAY sent or received and every stream done: the conversation is over.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      Close();
    }
    return;
  }
  writing_ = true;
  // Restarts for each chunk, so the stall check measures one write and not the whole response.
  write_started_ = Clock::now();
  net::async_write(stream_, net::buffer(out_),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->writing_ = false;
                     if (ec) return self->Close();
                     self->Flush();
                     self->ArmTimer();
                   });
}

// Closing the socket makes the pending read and write complete with an error, and their handlers
// then find closed_ set. The generation changes as well because cancel cannot call back a timer
// handler that is already queued.
void H2Session::Close() {
  if (closed_) return;
  closed_ = true;
  ++timer_generation_;
  timer_.cancel();
  beast::get_lowest_layer(stream_).close();
}

// ---- Deadlines -------------------------------------------------------------------------

H2Session::TimePoint H2Session::StreamDeadline(const Stream& s) const {
  // Once reset, a stream has no deadline; otherwise OnTimer would reset it again on each wake-up.
  // Between the end of the request and the answer there is none either, so a slow handler is not
  // cut off here.
  if (s.cancelled) return TimePoint::max();
  TimePoint d = TimePoint::max();
  if (!s.headers_done) {
    d = s.header_deadline;
  } else if (!s.request_done && !s.responded) {
    d = s.read_deadline;
  }
  if (s.responded) d = std::min(d, s.write_deadline);
  return d;
}

// Its conditions have to match those in OnTimer. A past deadline that OnTimer did not act on would
// make the timer fire again immediately.
H2Session::TimePoint H2Session::NextDeadline() const {
  const Options& opt = core_.options;
  TimePoint next = TimePoint::max();
  if (writing_) {
    auto stall = opt.write_timeout.count() > 0 ? opt.write_timeout : opt.idle_timeout;
    if (stall.count() > 0) next = std::min(next, write_started_ + stall);
  }
  if (!first_request_seen_) {
    next = std::min(next, first_deadline_);
  } else if (IsIdle() && !terminating_ && opt.idle_timeout.count() > 0) {
    next = std::min(next, idle_since_ + opt.idle_timeout);
  }
  for (const auto& [id, s] : streams_) next = std::min(next, StreamDeadline(*s));
  return next;
}

void H2Session::ArmTimer() {
  if (closed_) return;
  bool idle = IsIdle();
  // Set only on the change from busy to idle, so repeated calls during one quiet period do not
  // push the idle timeout back.
  if (idle && !was_idle_) idle_since_ = Clock::now();
  was_idle_ = idle;
  TimePoint next = NextDeadline();
  // The timer is only moved earlier. If it is set for second 10 and the nearest deadline becomes
  // second 30, it still fires at 10, finds nothing due and is armed again for 30.
  if (next == TimePoint::max() || next >= armed_at_) return;  // an earlier wake-up is set
  armed_at_ = next;
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(next);
  timer_.async_wait([self = shared_from_this(), generation](beast::error_code) {
    if (generation != self->timer_generation_) return;  // re-armed or closed meanwhile
    self->armed_at_ = TimePoint::max();
    self->OnTimer();
  });
}

// Looks at the connection's deadlines first, since they can end everything, then at the streams'.
// Waking early does no harm, as each deadline is compared with the clock again.
void H2Session::OnTimer() {
  if (closed_) return;
  const Options& opt = core_.options;
  TimePoint now = Clock::now();
  if (writing_) {
    auto stall = opt.write_timeout.count() > 0 ? opt.write_timeout : opt.idle_timeout;
    if (stall.count() > 0 && now >= write_started_ + stall) return Close();  // client not reading
  }
  if (!first_request_seen_ && now >= first_deadline_) return Close();
  if (first_request_seen_ && IsIdle() && !terminating_ && opt.idle_timeout.count() > 0 &&
      now >= idle_since_ + opt.idle_timeout) {
    // Keeps the idle check from firing again while the GOAWAY queued below is written and Flush
    // closes the connection.
    terminating_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = *it->second;
    if (s.cancelled && nghttp2_session_find_stream(session_, s.id) == nullptr) {
      it = streams_.erase(it);  // reset and gone without a close callback: forget it too
      continue;
    }
    if (now >= StreamDeadline(s)) {
      s.cancelled = true;
      // Only queues the reset, so OnStreamClose does not erase entries during this loop; that can
      // happen in the Flush below.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    }
    ++it;
  }
  Flush();
  ArmTimer();
}

}  // namespace qm::http::detail
