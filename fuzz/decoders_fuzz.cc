// One libFuzzer binary for many decoders of outside input: QM_FUZZ_TARGET=<name> picks the
// decoder the inputs go to (read once at start). One binary keeps the build to one compile of
// each source file. Besides "no crash, no sanitizer report, no hang", a target checks the
// promises its decoder's header makes where they are cheap to check (an invariant broken is
// an abort, which libFuzzer reports with the input).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme_client.h"
#include "acme/http_client.h"
#include "acme/problem.h"
#include "compressutil/line_split.h"
#include "core/text.h"
#include "cron/schedule.h"
#include "hosts/checkin.h"
#include "jsonutil/flatten_json.h"
#include "jsutil/wire.h"
#include "router/clean_path.h"
#include "s3util/xml.h"
#include "shippers/es_bulk.h"
#include "shippers/json_documents.h"
#include "sqlfmt/layout.h"
#include "sqlfmt/tokenizer.h"
#include "timeutil/duration.h"
#include "web/form.h"

namespace {

using Input = std::string_view;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void JsonDocuments(Input in) { (void)qm::shippers::DecodeJsonDocuments(in); }

void EsBulk(Input in) {
  auto items = qm::shippers::DecodeBulk(in);
  if (items) (void)qm::shippers::BulkResponse(*items, "logs", 1);
}

// The gzip form of `text`, as a shipper would send it.
std::string Gzip(Input text) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate finishes");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// First byte: 0 the body as it is (it may itself begin with the gzip magic); 1 the rest
// gzipped; 2 the rest gzipped and cut short by the byte after.
void LineSplit(Input in) {
  if (in.empty()) return;
  const uint8_t mode = static_cast<uint8_t>(in[0]) % 3;
  in.remove_prefix(1);
  std::string body(in);
  if (mode >= 1) body = Gzip(in);
  if (mode == 2 && !body.empty()) body.resize(body.size() - 1 - body.size() % 7);
  qm::compressutil::SplitOptions opts;
  opts.max_decompressed_bytes = 1 << 20;
  size_t seen = 0;
  auto r = qm::compressutil::SplitLines(body, opts, [&](std::string_view line) {
    Check(line.size() <= qm::compressutil::kMaxLineBytes, "line within kMaxLineBytes");
    ++seen;
  });
  if (r) Check(r->lines == seen, "line count matches the callback");
}

void Form(Input in) {
  qm::web::FormValues form = qm::web::ParseForm(in);
  for (const auto& [key, values] : form) {
    Check(!values.empty(), "a parsed key has a value");
    (void)qm::text::QueryValue(in, key);
  }
  std::string raw(qm::text::QueryUnescape(in));
  Check(qm::text::QueryUnescape(qm::text::QueryEscape(in)) == in, "escape round trip");
  (void)raw;
}

void RoutePath(Input in) {
  std::string clean = qm::router::CleanPath(in);
  Check(!clean.empty() && clean.front() == '/', "a clean path starts with /");
  Check(clean.find("//") == std::string::npos, "no empty element");
  Check(qm::router::CleanPath(clean) == clean, "cleaning is idempotent");
}

void Duration(Input in) { (void)qm::timeutil::ParseDuration(in); }

void Cron(Input in) {
  auto s = qm::cron::Schedule::Parse(in);
  if (!s) return;
  auto t = std::chrono::system_clock::from_time_t(1700000000);
  for (int i = 0; i < 3; ++i) {
    auto next = s->Next(t);
    if (next == qm::cron::TimePoint::max()) break;
    Check(next > t, "the next run is later");
    t = next;
  }
}

void Flatten(Input in) { (void)qm::jsonutil::FlattenJSON(in); }

void HostCheckin(Input in) {
  (void)qm::hosts::DecodeHost(in);
  (void)qm::hosts::DecodeProcs(in);
}

// The ACME client against a certificate authority whose every answer is the input.
class FuzzedAuthority final : public qm::acme::HttpClient {
 public:
  FuzzedAuthority(int status, std::string body) : status_(status), body_(std::move(body)) {}
  qm::Result<qm::acme::HttpResponse> Do(const qm::acme::HttpRequest&) override {
    qm::acme::HttpResponse r;
    r.status = status_;
    r.headers = {{"Replay-Nonce", "n"}, {"Location", "https://ca.test/o/1"}};
    r.body = body_;
    return r;
  }

 private:
  int status_;
  std::string body_;
};

EVP_PKEY* account_key = nullptr;

// First byte: low two bits the document (problem, directory, order, authorization), the
// next bit the status (200 or 400).
void Acme(Input in) {
  if (in.empty()) return;
  const uint8_t sel = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  const int status = (sel & 4) ? 400 : 200;
  if ((sel & 3) == 0) {
    if (auto p = qm::acme::ParseProblem(in, status)) {
      (void)qm::acme::DescribeProblem("fuzzing", *p);
    }
    return;
  }
  FuzzedAuthority ca(status, std::string(in));
  qm::acme::AcmeClient::Config config;
  config.directory_url = "https://ca.test/dir";
  config.max_bad_nonce_retries = 1;
  config.sleep = [](std::chrono::milliseconds) { return false; };
  qm::acme::AcmeClient client(ca, account_key, config);
  switch (sel & 3) {
    case 1:
      (void)client.FetchDirectory();
      break;
    case 2:
      (void)client.GetOrder("https://ca.test/o/1");
      break;
    default:
      (void)client.GetAuthorization("https://ca.test/a/1");
      break;
  }
}

void S3(Input in) {
  (void)qm::s3util::ParseListBucketResult(in);
  (void)qm::s3util::ParseUploadId(in);
  (void)qm::s3util::ErrorText(in);
  (void)qm::s3util::ParseIsoTime(in);
}

void SqlFormat(Input in) {
  const auto tokens = qm::sqlfmt::TokenTexts(in);
  Check(qm::sqlfmt::TokenTexts(qm::sqlfmt::CanonicalSQL(in)) == tokens,
        "the canonical form keeps the tokens");
  Check(qm::sqlfmt::TokenTexts(qm::sqlfmt::PrettyPrint(in)) == tokens,
        "the pretty form keeps the tokens");
}

// The input is what the other end of the pipe sent; the first byte says how many texts the
// reader expects (1 to 3, as the two ends of the helper exchange).
void SandboxFrames(Input in) {
  if (in.empty()) return;
  const size_t count = 1 + static_cast<uint8_t>(in[0]) % 3;
  in.remove_prefix(1);
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  // Inputs are bounded by -max_len, far below a pipe's buffer: the write never blocks.
  Check(write(fds[1], in.data(), in.size()) == static_cast<ssize_t>(in.size()), "pipe write");
  close(fds[1]);
  auto texts = qm::jsutil::ReadTexts(fds[0], count);
  close(fds[0]);
  if (!texts) return;
  Check(texts->size() == count, "every text read");
  // What was read writes back as the same bytes.
  if (pipe(fds) != 0) std::abort();
  Check(static_cast<bool>(qm::jsutil::WriteTexts(fds[1], *texts)), "frames write back");
  close(fds[1]);
  auto again = qm::jsutil::ReadTexts(fds[0], count);
  close(fds[0]);
  Check(again && *again == *texts, "frames read back the same");
}

struct Target {
  const char* name;
  void (*run)(Input);
};

constexpr Target kTargets[] = {
    {"json_documents", JsonDocuments},
    {"es_bulk", EsBulk},
    {"line_split", LineSplit},
    {"form", Form},
    {"route_path", RoutePath},
    {"duration", Duration},
    {"cron", Cron},
    {"flatten", Flatten},
    {"host_checkin", HostCheckin},
    {"acme", Acme},
    {"s3", S3},
    {"sqlfmt", SqlFormat},
    {"sandbox_frames", SandboxFrames},
};

void (*chosen)(Input) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("QM_FUZZ_TARGET");
  for (const Target& t : kTargets) {
    if (name != nullptr && std::strcmp(name, t.name) == 0) chosen = t.run;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "set QM_FUZZ_TARGET to one of:");
    for (const Target& t : kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  // One P-256 account key for every ACME run (a key per input would be most of the time).
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx, "P-256") <= 0 || EVP_PKEY_keygen(ctx, &account_key) <= 0) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chosen(Input(reinterpret_cast<const char*>(data), size));
  return 0;
}
