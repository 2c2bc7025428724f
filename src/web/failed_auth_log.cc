#include "web/failed_auth_log.h"

#include <fmt/format.h>

#include "core/text.h"
#include "strutil/utf8.h"

namespace qm::web {
namespace {

std::string_view Cut(std::string_view s) {
  return s.substr(0, strutil::Utf8PrefixLength(s, FailedAuthLog::kMaxFieldBytes));
}

}  // namespace

std::optional<std::string> FailedAuthLog::Admit(std::string_view remote_ip,
                                                std::string_view remote_addr,
                                                std::string_view user, std::string_view target,
                                                Clock::time_point now) {
  uint64_t not_logged = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(remote_ip));
    if (it != entries_.end() && now - it->second.written < kWindow) {
      ++it->second.suppressed;
      return std::nullopt;
    }
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxAddresses) {
        std::erase_if(entries_, [&](const auto& e) { return now - e.second.written >= kWindow; });
      }
      if (entries_.size() >= kMaxAddresses) return std::nullopt;
      it = entries_.emplace(std::string(remote_ip), Entry{}).first;
    }
    not_logged = it->second.suppressed;
    it->second = Entry{now, 0};
  }
  std::string msg = fmt::format("Failed auth from {} for user {} to {} ", remote_addr,
                                text::Quote(Cut(user)), Cut(target));
  if (not_logged > 0) {
    msg += fmt::format("({} more failed attempts from this address were not logged) ",
                       not_logged);
  }
  return msg;
}

}  // namespace qm::web
