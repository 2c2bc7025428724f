#include "promutil/text_format.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace qm::promutil {
namespace {

bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<MetricType> TypeFromText(std::string_view t) {
  if (t == "counter") return MetricType::kCounter;
  if (t == "gauge") return MetricType::kGauge;
  if (t == "histogram") return MetricType::kHistogram;
  if (t == "summary") return MetricType::kSummary;
  if (t == "untyped") return MetricType::kUntyped;
  return std::nullopt;
}

// Reads one line; every method advances past what it accepted.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(s_[pos_])) ++pos_;
  }
  // A metric name (colon allowed) or a label name; empty when none starts here.
  std::string_view Name(bool colon) {
    size_t start = pos_;
    if (AtEnd() || !IsNameStart(s_[pos_], colon)) return {};
    while (!AtEnd() && IsNameChar(s_[pos_], colon)) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string_view Token() {
    size_t start = pos_;
    while (!AtEnd() && !IsBlank(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::string_view Rest() {
    auto r = s_.substr(std::min(pos_, s_.size()));
    pos_ = s_.size();
    return r;
  }
  void Advance() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Result<double> ParseValue(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = {};
  }
  if (body.empty()) return Failf("expected float as value, got {}", text::Quote(t));
  // from_chars accepts "nan(...)"; only the plain spellings are valid here.
  if (body.find('(') != std::string_view::npos) {
    return Failf("expected float as value, got {}", text::Quote(t));
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) {
    if (ec == std::errc::result_out_of_range && end == body.data() + body.size()) {
      // Overflow reads as ±Inf, underflow as 0, as other parsers of this format do.
      bool neg = body[0] == '-';
      std::string digits(body);
      return std::strtod(digits.c_str(), nullptr) == 0 ? 0.0
             : neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    }
    return Failf("expected float as value, got {}", text::Quote(t));
  }
  return v;
}

class Parser {
 public:
  Status Run(std::string_view text) {
    int line_no = 0;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      ++line_no;
      if (auto st = Line(line); !st) {
        return Failf("text format parsing error in line {}: {}", line_no, st.error().message);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return Ok();
  }

  Families Take() {
    Families out;
    for (auto& [name, e] : families_index_) out.emplace(name, std::move(e.family));
    return out;
  }

 private:
  Status Line(std::string_view line) {
    LineReader r(line);
    r.SkipBlanks();
    if (r.AtEnd()) return Ok();
    if (r.Peek() == '#') {
      r.Advance();
      return Comment(r);
    }
    return SampleLine(r);
  }

  Status Comment(LineReader& r) {
    r.SkipBlanks();
    std::string_view keyword = r.Token();
    if (keyword != "HELP" && keyword != "TYPE") return Ok();
    r.SkipBlanks();
    if (r.AtEnd()) return Ok();  // "# HELP" alone is a plain comment
    std::string name(r.Name(true));
    if (name.empty() || !(r.AtEnd() || IsBlank(r.Peek()))) {
      return Fail("invalid metric name in comment");
    }
    r.SkipBlanks();
    if (keyword == "HELP") {
      auto& f = FamilyFor(name);
      if (f.help_set) return Failf("second HELP line for metric name {}", text::Quote(name));
      std::string_view raw = r.Rest();
      std::string help;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
          help += raw[i];
          continue;
        }
        if (++i == raw.size()) return Fail("invalid escape sequence at end of HELP text");
        if (raw[i] == '\\') {
          help += '\\';
        } else if (raw[i] == 'n') {
          help += '\n';
        } else {
          return Failf("invalid escape sequence '\\{}'", raw[i]);
        }
      }
      f.family.help = std::move(help);
      f.help_set = true;
      return Ok();
    }
    std::string_view type_text = r.Token();
    r.SkipBlanks();
    if (!r.AtEnd()) return Fail("unexpected text after metric type");
    auto type = TypeFromText(type_text);
    if (!type) return Failf("unknown metric type {}", text::Quote(type_text));
    auto& f = FamilyFor(name);
    if (f.type_set || !f.family.samples.empty()) {
      return Failf("second TYPE line for metric name {}, or TYPE reported after samples", text::Quote(name));
    }
    f.family.type = *type;
    f.type_set = true;
    return Ok();
  }

  Status SampleLine(LineReader& r) {
    Sample s;
    s.name = std::string(r.Name(true));
    if (s.name.empty()) return Fail("invalid metric name");
    bool blank = IsBlank(r.Peek());
    r.SkipBlanks();
    if (r.Peek() == '{') {
      r.Advance();
      if (auto st = Labels(r, s); !st) return st;
      blank = true;  // the closing brace ends the name part as a blank does
      r.SkipBlanks();
    }
    if (!blank && !r.AtEnd()) return Fail("invalid character after metric name or labels");
    std::string_view value_text = r.Token();
    if (value_text.empty()) return Failf("missing value for metric {}", text::Quote(s.name));
    auto value = ParseValue(value_text);
    if (!value) return std::unexpected(value.error());
    s.value = *value;
    r.SkipBlanks();
    if (!r.AtEnd()) {
      std::string_view ts_text = r.Token();
      int64_t ts = 0;
      auto [end, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), ts);
      if (ec != std::errc() || end != ts_text.data() + ts_text.size()) {
        return Failf("expected integer as timestamp, got {}", text::Quote(ts_text));
      }
      s.timestamp_ms = ts;
      r.SkipBlanks();
      if (!r.AtEnd()) return Fail("spurious string after timestamp");
    }
    return Place(std::move(s));
  }

  Status Labels(LineReader& r, Sample& s) {
    while (true) {
      r.SkipBlanks();
      if (r.Peek() == '}') {
        r.Advance();
        return Ok();
      }
      std::string name(r.Name(false));
      if (name.empty()) return Fail("invalid label name");
      if (name == "__name__") return Fail("label name \"__name__\" is reserved");
      for (const auto& l : s.labels) {
        if (l.first == name) return Failf("duplicate label name {}", text::Quote(name));
      }
      r.SkipBlanks();
      if (r.Peek() != '=') return Failf("expected '=' after label name {}", text::Quote(name));
      r.Advance();
      r.SkipBlanks();
      if (r.Peek() != '"') return Failf("expected '\"' to start the value of label {}", text::Quote(name));
      r.Advance();
      std::string value;
      while (true) {
        if (r.AtEnd()) return Failf("unterminated value of label {}", text::Quote(name));
        char c = r.Peek();
        r.Advance();
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (r.AtEnd()) return Failf("unterminated value of label {}", text::Quote(name));
        char e = r.Peek();
        r.Advance();
        if (e == '\\' || e == '"') {
          value += e;
        } else if (e == 'n') {
          value += '\n';
        } else {
          return Failf("invalid escape sequence '\\{}' in label value", e);
        }
      }
      s.labels.emplace_back(std::move(name), std::move(value));
      r.SkipBlanks();
      if (r.Peek() == ',') {
        r.Advance();
      } else if (r.Peek() != '}') {
        return Fail("expected ',' or '}' after label value");
      }
    }
  }

  bool HasLabel(const Sample& s, std::string_view label) {
    return std::any_of(s.labels.begin(), s.labels.end(),
                       [&](const auto& l) { return l.first == label; });
  }

  // Histogram and summary samples join the family their suffix names.
  Status Place(Sample s) {
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (s.name.size() <= suffix.size() || !s.name.ends_with(suffix)) continue;
      auto it = families_index_.find(s.name.substr(0, s.name.size() - suffix.size()));
      if (it == families_index_.end()) continue;
      MetricType t = it->second.family.type;
      bool histogram = t == MetricType::kHistogram;
      if (!(histogram || (t == MetricType::kSummary && suffix != "_bucket"))) continue;
      if (suffix == "_bucket" && !HasLabel(s, "le")) {
        return Failf("histogram bucket {} without \"le\" label", text::Quote(s.name));
      }
      it->second.family.samples.push_back(std::move(s));
      return Ok();
    }
    auto& f = FamilyFor(s.name);
    if (f.family.type == MetricType::kSummary && !HasLabel(s, "quantile")) {
      return Failf("summary sample {} without \"quantile\" label", text::Quote(s.name));
    }
    if (f.family.type == MetricType::kHistogram) {
      return Failf("histogram sample {} needs a _bucket, _sum or _count suffix", text::Quote(s.name));
    }
    f.family.samples.push_back(std::move(s));
    return Ok();
  }

  struct Entry {
    MetricFamily family;
    bool help_set = false;
    bool type_set = false;
  };

  Entry& FamilyFor(const std::string& name) {
    auto [it, added] = families_index_.try_emplace(name);
    if (added) it->second.family.name = name;
    return it->second;
  }

  std::map<std::string, Entry, std::less<>> families_index_;
};

void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kUntyped:
      return "untyped";
  }
  return "untyped";
}

Result<Families> ParseText(std::string_view text) {
  Parser p;
  if (auto st = p.Run(text); !st) return std::unexpected(st.error());
  return p.Take();
}

std::string SeriesName(const Sample& s) {
  if (s.labels.empty()) return s.name;
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(s.labels.size());
  for (const auto& l : s.labels) sorted.push_back(&l);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = s.name;
  out += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    out += sorted[i]->first;
    out += "=\"";
    AppendEscaped(out, sorted[i]->second);
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace qm::promutil
