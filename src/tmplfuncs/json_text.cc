/*
 * Turns a nlohmann value into text in two ways: compact JSON with HTML markup characters escaped,
 * and a plain form for display. Each way is a recursive walk that switches on the value's type and
 * appends to one string passed down by reference. The JSON walk can fail, and its false result
 * travels straight up to the outer wrapper, which drops the partial text and returns an empty
 * string. The plain walk has a rendering for each type and reports no failure. Templates let both
 * nlohmann object flavours share one body; the public overloads only choose the instantiation.
 */
#include "tmplfuncs/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "strutil/utf8.h"

namespace qm::tmplfuncs {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Object keys, string values and Base64 text all pass through here, so quoting and escaping are
// the same for each. ASCII is handled byte by byte; anything else is decoded to learn how many
// bytes to step over.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Where plain char is signed, bytes from 0x80 up would be negative and wrongly pass the ASCII
    // test without this cast.
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters, and the three characters that could end a script element
          // or start markup when the JSON is placed inside HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    strutil::DecodedRune d = strutil::DecodeRune(s, i);
    // The width matters: a properly encoded U+FFFD has the same rune but takes three bytes, and is
    // copied through like other characters.
    if (d.rune == strutil::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == U'\u2028' || d.rune == U'\u2029') {
      // Line terminators in JavaScript source, though legal inside JSON strings.
      out += "\\u202";
      // The two runes differ only in the last hex digit, 8 or 9.
      out += kHex[d.rune & 0xF];
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

bool AppendJsonFloat(std::string& out, double f) {
  // Rejected before anything is appended, since JSON has no notation for these values.
  if (!std::isfinite(f)) return false;
  double abs = std::fabs(f);
  // Zero is below 1e-6 too, and without the first test it would come out as "0e+00".
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as f. It adds no
  // terminating null, so the end comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string num(buf, res.ptr);
  if (exp_form) {
    // "1e-07" → "1e-7": a negative exponent loses its padding zero.
    size_t n = num.size();
    // Only a two-digit negative exponent matches: "1.5e-10" has '1' where the zero would be, and
    // in "-2.5e-300" the fourth character from the end is '-', not 'e'.
    if (n >= 4 && num[n - 4] == 'e' && num[n - 3] == '-' && num[n - 2] == '0') {
      num.erase(n - 2, 1);
    }
  }
  out += num;
  return true;
}

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, highest first: {1, 2, 3}
// gives 0, 16, 8, 3, which is "AQID".
std::string Base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two leftover bytes are placed at the top of the 24 bits, and '=' fills the group to
    // four characters: 0xff alone gives indexes 63 and 48, so "/w==".
    uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// On false, out may already hold a partial text such as "[1,", so the caller must discard it.
template <typename Json>
bool AppendJson(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      out += "null";
      return true;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case value_t::number_integer:
      out += fmt::format("{}", v.template get<int64_t>());
      return true;
    // Kept apart from the signed case because values above the int64 maximum fit only in uint64_t.
    case value_t::number_unsigned:
      out += fmt::format("{}", v.template get<uint64_t>());
      return true;
    case value_t::number_float:
      return AppendJsonFloat(out, v.template get<double>());
    case value_t::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return true;
    case value_t::binary:
      AppendJsonString(out, Base64(v.get_binary()));
      return true;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!AppendJson(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      // Iterators are used instead of a range loop because the key is needed along with the value;
      // members come out in the container's own order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        if (!AppendJson(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case value_t::discarded:
      return false;
  }
  return false;
}

// An empty result can only mean failure, because even an empty string value is encoded as two
// quotes.
template <typename Json>
std::string ToJson(const Json& value) {
  std::string out;
  if (!AppendJson(out, value)) return "";
  return out;
}

template <typename Json>
std::string DataWrapped(const Json& value) {
  std::string out = "{\"data\":";
  if (!AppendJson(out, value)) return "";
  out += '}';
  return out;
}

// The shortest digits that read back as f, with an exponent below -4 or from 6 on.
std::string DefaultFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is produced first because it shows the decimal exponent that decides the
  // layout: 123456 gives "1.23456e+05" and goes on to the fixed form, while 1e6 gives "1e+06" and
  // is returned.
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  // The copy into a string supplies the terminating null that atoi needs; atoi accepts the sign
  // and leading zero of "+06".
  int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites buf, which s still points into, so s must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Strings are neither quoted nor escaped, even inside containers, so the result cannot be parsed
// back: the one-element array ["a b"] and the two-element ["a", "b"] both print as [a b].
template <typename Json>
void AppendDefault(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      out += "<nil>";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += fmt::format("{}", v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += fmt::format("{}", v.template get<uint64_t>());
      return;
    case value_t::number_float:
      out += DefaultFloat(v.template get<double>());
      return;
    case value_t::string:
      out += v.template get_ref<const std::string&>();
      return;
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("{}", b);
      }
      out += ']';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        AppendDefault(out, item);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      // Sorting is needed for ordered_json, which iterates in insertion order. The pointers refer
      // into v and spare a copy of each nested value; they hold because v is not modified during
      // the walk.
      std::vector<std::pair<std::string, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendDefault(out, *item);
      }
      out += ']';
      return;
    }
    case value_t::discarded:
      out += "<discarded>";
      return;
  }
}

template <typename Json>
std::string Default(const Json& value) {
  std::string out;
  AppendDefault(out, value);
  return out;
}

}  // namespace

std::string toJSON(const nlohmann::json& value) { return ToJson(value); }
std::string toJSON(const nlohmann::ordered_json& value) { return ToJson(value); }
std::string JSONAsValueInJSON(const nlohmann::json& value) { return DataWrapped(value); }
std::string JSONAsValueInJSON(const nlohmann::ordered_json& value) { return DataWrapped(value); }
std::string DefaultText(const nlohmann::json& value) { return Default(value); }
std::string DefaultText(const nlohmann::ordered_json& value) { return Default(value); }

}  // namespace qm::tmplfuncs
