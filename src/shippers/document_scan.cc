#include "shippers/document_scan.h"

#include <array>

#include <nlohmann/json.hpp>

#include "jsonutil/nesting.h"
#include "shippers/record_time.h"

namespace qm::shippers {
namespace {

constexpr size_t kTimeMemberCount = std::size(kTimeMembers);

// Events of the parser: only top-level members named in kTimeMembers are looked at.
class Scanner : public nlohmann::json_sax<nlohmann::json> {
 public:
  Scanner(ScannedDocument& out, bool collect_keys) : out_(out), collect_keys_(collect_keys) {}

  bool null() override { return Scalar(nullptr); }
  bool boolean(bool v) override { return Scalar(v); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(v); }
  bool string(string_t& v) override {
    if (depth_ == 0) {
      out_.string = true;
      out_.text = std::move(v);
      return true;
    }
    return Scalar(std::move(v));
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) out_.object = true;
    pending_ = -1;
    return Deeper();
  }
  bool key(string_t& k) override {
    pending_ = -1;
    if (depth_ != 1) return true;
    if (collect_keys_) out_.keys.push_back(k);
    for (size_t i = 0; i < kTimeMemberCount; ++i) {
      if (k == kTimeMembers[i]) pending_ = static_cast<int>(i);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    pending_ = -1;
    return Deeper();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    out_.error = e.what();
    return false;
  }

  int64_t Time() const {
    for (int64_t t : times_) {
      if (t > 0) return t;
    }
    return 0;
  }

 private:
  // Stops the scan past the nesting bound: a document that deep is refused, not stored.
  bool Deeper() {
    if (++depth_ <= jsonutil::kMaxJsonNesting) return true;
    out_.error = jsonutil::JsonTooDeepMessage();
    return false;
  }

  template <typename T>
  bool Scalar(T&& v) {
    if (pending_ >= 0 && times_[pending_] == 0) {
      if (auto ns = TimeValueNanos(nlohmann::json(std::forward<T>(v)))) times_[pending_] = *ns;
    }
    pending_ = -1;
    return true;
  }

  ScannedDocument& out_;
  bool collect_keys_;
  int depth_ = 0;
  int pending_ = -1;  // the kTimeMembers index of the member whose value comes next
  std::array<int64_t, kTimeMemberCount> times_{};
};

}  // namespace

std::string_view TrimJsonSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

ScannedDocument ScanDocument(std::string_view json, bool collect_keys) {
  ScannedDocument out;
  // The parser takes a NUL byte for the end of its input and would accept the text before it;
  // valid JSON never holds one (inside strings it must be escaped).
  if (json.find('\0') != std::string_view::npos) {
    out.error = "a NUL byte is not allowed in JSON text";
    return out;
  }
  Scanner scanner(out, collect_keys);
  out.valid = nlohmann::json::sax_parse(json, &scanner, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
  if (!out.valid) {
    out.object = out.string = false;
    out.text.clear();
    return out;
  }
  out.time_unix_nano = scanner.Time();
  return out;
}

}  // namespace qm::shippers
