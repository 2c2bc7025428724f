#pragma once
// The full path of the running executable (symbolic links resolved).
#include <string>

#include "core/error.h"

namespace qm::ops {

Result<std::string> ExecutablePath();

}  // namespace qm::ops
