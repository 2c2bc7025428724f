#pragma once
// The editable fields of a log source as the edit form sends them, checked.
#include <string>

#include "core/error.h"

namespace qm::logs {

inline constexpr int64_t kMinRetentionDays = 1;
inline constexpr int64_t kMaxRetentionDays = 3650;

struct SourceEdit {
  std::string name;
  int64_t retention_days = 15;
  bool paused = false;
};

// An error naming the field for an empty name or retention days that are not a whole number
// from kMinRetentionDays to kMaxRetentionDays; an absent retention field keeps
// `current_retention`. `paused` is the check box ("on" when ticked).
Result<SourceEdit> ReadSourceEdit(const std::string& name, const std::string& retention_days,
                                  const std::string& paused, int64_t current_retention);

}  // namespace qm::logs
