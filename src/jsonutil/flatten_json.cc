#include "jsonutil/flatten_json.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonutil/nesting.h"

namespace qm::jsonutil {
namespace {

bool LooksLikeContainer(std::string_view s) {
  return s.size() >= 2 && ((s.front() == '{' && s.back() == '}') ||
                           (s.front() == '[' && s.back() == ']'));
}

Status FlattenInto(std::string_view text, const std::string& root, FlatMap& out);

// Walks the parser's events instead of a parsed tree, so members keep document order,
// duplicate members overwrite in order, and a float's text is available as written.
class Walker : public nlohmann::json_sax<nlohmann::json> {
 public:
  Walker(std::string root, FlatMap& out) : root_(std::move(root)), out_(out) {}

  bool null() override { return Scalar(""); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& raw) override {
    // An integer literal too large for 64 bits arrives here; it is kept as written.
    if (raw.find_first_of(".eE") == std::string::npos) return Scalar(raw);
    return Scalar(std::isfinite(v) ? ShortestFixed(v) : raw);
  }
  bool string(string_t& v) override { return Scalar(v); }
  bool binary(binary_t&) override { return Scalar(""); }

  bool start_object(std::size_t) override {
    if (TooDeep()) return false;
    frames_.push_back(Frame{NextPath(), false, 0, {}});
    return true;
  }
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (TooDeep()) return false;
    frames_.push_back(Frame{NextPath(), true, 0, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Each level keeps its path, so the cost of a walk grows with the square of its depth: past
  // the bound the walk stops with an error.
  bool TooDeep() {
    if (frames_.size() < static_cast<size_t>(kMaxJsonNesting)) return false;
    error_ = JsonTooDeepMessage();
    return true;
  }

  struct Frame {
    std::string prefix;
    bool array;
    size_t index;
    std::string key;
  };

  // The path of the value that comes next.
  std::string NextPath() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    if (f.array) return fmt::format("{}.{}", f.prefix, f.index++);
    return f.prefix + "." + f.key;
  }

  bool Scalar(const std::string& text) {
    std::string path = NextPath();
    if (LooksLikeContainer(text) && JsonNestingWithin(text) && nlohmann::json::accept(text)) {
      // Valid by the check above, so this cannot fail.
      (void)FlattenInto(text, path, out_);
      return true;
    }
    out_[std::move(path)] = text;
    return true;
  }

  std::string root_;
  FlatMap& out_;
  std::vector<Frame> frames_;
  std::string error_;
};

Status FlattenInto(std::string_view text, const std::string& root, FlatMap& out) {
  Walker walker(root, out);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &walker);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!ok) return Fail(walker.error().empty() ? "invalid JSON" : walker.error());
  return Ok();
}

}  // namespace

Result<FlatMap> FlattenJSON(std::string_view text) {
  FlatMap out;
  if (auto st = FlattenInto(text, "", out); !st) return std::unexpected(st.error());
  return out;
}

std::string ShortestFixed(double v) {
  // fmt's "{}" gives the shortest digits that read back exactly, sometimes with an exponent;
  // the digits are then laid out again without one.
  std::string s = fmt::format("{}", v);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  int exp = 0;
  if (size_t e = s.find_first_of("eE"); e != std::string::npos) {
    exp = std::stoi(s.substr(e + 1));
    s.resize(e);
  }
  std::string digits;
  int point = -1;
  for (char c : s) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits += c;
    }
  }
  if (point < 0) point = static_cast<int>(digits.size());
  point += exp;
  // Leading zeros (as in "0.001") would otherwise stay in front of the integer part.
  while (digits.size() > 1 && digits[0] == '0' && point > 1) {
    digits.erase(0, 1);
    --point;
  }
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  // "0.0010" cannot come out of shortest digits, but "0.10" from "0.1" with a leading zero
  // digit can: trim zeros after the point.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return sign + out;
}

}  // namespace qm::jsonutil
