/*
 * Builds the message for a failed login, once the limiter admits the address. The limiter goes
 * first, so a refused attempt costs no formatting.
 */
#include "web/failed_auth_log.h"

#include <fmt/format.h>

#include "core/text.h"
#include "strutil/utf8.h"

namespace qm::web {
namespace {

// May return fewer than kMaxFieldBytes bytes, so that a multi-byte character is not split.
std::string_view Cut(std::string_view s) {
  return s.substr(0, strutil::Utf8PrefixLength(s, FailedAuthLog::kMaxFieldBytes));
}

}  // namespace

std::optional<std::string> FailedAuthLog::Admit(std::string_view remote_ip,
                                                std::string_view remote_addr,
                                                std::string_view user, std::string_view target,
                                                Clock::time_point now) {
  // The key is the IP without the port; otherwise each new connection could get its own window.
  auto admitted = limiter_.Admit(remote_ip, now);
  if (!admitted) return std::nullopt;
  const uint64_t not_logged = *admitted;
  std::string msg = fmt::format("Failed auth from {} for user {} to {} ", remote_addr,
                                text::Quote(Cut(user)), Cut(target));
  if (not_logged > 0) {
    msg += fmt::format("({} more failed attempts from this address were not logged) ",
                       not_logged);
  }
  return msg;
}

}  // namespace qm::web
