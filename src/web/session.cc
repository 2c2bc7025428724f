/*
 * Finds a session in the store by the token in the request's cookie, lets handlers change it in
 * memory, and writes it back with its cookie. Put, Pop, Destroy and Renew touch just the object
 * and its flags; the store and the response change in SessionManager::Save, so that has to run
 * after the handler and before the headers go out. The record is JSON holding the values and the
 * deadline in epoch seconds, which carries the expiry from one request to the next.
 */
#include "web/session.h"

#include <strings.h>
#include <time.h>

#include <fmt/format.h>

#include "strutil/rand_str.h"

namespace qm::web {
namespace {

// A new session token; fails when the random generator does (never a predictable token).
Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (auto st = strutil::RandomBytes(bytes); !st) return std::unexpected(st.error());
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // 32 random bytes → 43 URL-safe base64 characters.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // `bits` counts the bits not yet written; older ones stay above them in `acc` until the mask
    // or the shift drops them. The first byte leaves 2 bits over, the second 4, the third none, so
    // three bytes give four characters.
    while (bits >= 6) {
      out += kAlphabet[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // Of 256 bits, 42 characters take 252; the last 4 are padded with two zero bits for the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

std::string CookieValue(const http::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    // The length is compared too, since strncasecmp over 6 characters would also accept a longer
    // header name.
    if (k.size() != 6 || strncasecmp(k.c_str(), "cookie", 6) != 0) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) == name) {
        std::string_view value = part.substr(eq + 1);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
    }
  }
  return "";
}

void Session::Put(const std::string& key, nlohmann::json value) {
  values_[key] = std::move(value);
  modified_ = true;
}

std::optional<nlohmann::json> Session::Pop(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  nlohmann::json v = *it;
  values_.erase(it);
  modified_ = true;
  return v;
}

std::optional<nlohmann::json> Session::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

// Both tokens are kept, because Save needs them to delete the records.
void Session::Destroy() {
  values_ = nlohmann::json::object();
  destroyed_ = true;
  modified_ = false;
}

void Session::Renew() {
  // A second Renew before the save finds token_ empty and so leaves the first dropped token in
  // place.
  if (!token_.empty()) dropped_token_ = std::move(token_);
  token_.clear();
  modified_ = true;
}

void Session::PutFlash(const Flash& f) { Put("flash", {{"Type", f.Type}, {"Message", f.Message}}); }

std::optional<Flash> Session::PopFlash() {
  auto v = Pop("flash");
  if (!v || !v->is_object()) return std::nullopt;
  return Flash{v->value("Type", ""), v->value("Message", "")};
}

Result<Session> SessionManager::Load(const http::Request& req) const {
  Session s;
  std::string token = CookieValue(req, kSessionCookie);
  if (token.empty()) return s;
  auto now = std::chrono::system_clock::now();
  auto data = store_.Find(token, now);
  if (!data) return std::unexpected(data.error());
  // The unknown token is not copied into the session, so a client cannot choose its own: Save
  // makes a new one.
  if (!*data) return s;
  // With exceptions turned off, malformed text comes back as a discarded value and leads to a new
  // session.
  auto parsed = nlohmann::json::parse(**data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("deadline")) return s;
  s.token_ = token;
  s.expiry_ = Session::TimePoint(std::chrono::seconds(parsed.value("deadline", int64_t{0})));
  if (parsed.contains("values") && parsed["values"].is_object()) s.values_ = parsed["values"];
  return s;
}

Status SessionManager::Save(Session& s, http::Response& res, bool secure) const {
  const char* secure_attr = secure ? "; Secure" : "";
  if (s.destroyed_) {
    if (!s.dropped_token_.empty()) {
      if (auto st = store_.Delete(s.dropped_token_); !st) return st;
    }
    if (!s.token_.empty()) {
      if (auto st = store_.Delete(s.token_); !st) return st;
    }
    res.AddHeader("Set-Cookie", fmt::format("{}=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; "
                                            "Max-Age=0; HttpOnly; SameSite=Lax{}",
                                            kSessionCookie, secure_attr));
    return Ok();
  }
  if (!s.modified_) return Ok();
  // The old record goes first: if deleting it fails, no new token is handed out.
  if (!s.dropped_token_.empty()) {
    if (auto st = store_.Delete(s.dropped_token_); !st) return st;
    s.dropped_token_.clear();
  }
  auto now = std::chrono::system_clock::now();
  // Just a session without a token gets a new expiry, so later changes do not prolong it. After
  // Renew the lifetime starts again.
  if (s.token_.empty()) {
    auto token = NewToken();
    if (!token) return std::unexpected(token.error());
    s.token_ = std::move(*token);
    s.expiry_ = std::chrono::time_point_cast<std::chrono::seconds>(now + lifetime_);
  }
  int64_t deadline =
      std::chrono::duration_cast<std::chrono::seconds>(s.expiry_.time_since_epoch()).count();
  nlohmann::json stored = {{"deadline", deadline}, {"values", s.values_}};
  if (auto st = store_.Commit(s.token_, stored.dump(), s.expiry_); !st) return st;
  // The expiry was cut to whole seconds, so a new session has slightly under 30 days left;
  // rounding up gives 2592000 rather than 2591999.
  auto max_age = std::chrono::ceil<std::chrono::seconds>(s.expiry_ - now).count();
  res.AddHeader("Set-Cookie",
                fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly; SameSite=Lax{}",
                            kSessionCookie, s.token_, HttpDate(s.expiry_), max_age, secure_attr));
  s.modified_ = false;
  return Ok();
}

}  // namespace qm::web
