#pragma once
// One path segment of a URL: every byte but ASCII letters, digits and "-._~" is written as
// %XX (upper-case hex), so a name with "/", "?" or spaces stays one segment.
//
// Thread safety: pure.
#include <string>
#include <string_view>

namespace qm::strutil {

std::string PathEscape(std::string_view s);

}  // namespace qm::strutil
