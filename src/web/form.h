#pragma once
// Reading application/x-www-form-urlencoded bodies.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::web {

using FormValues = std::map<std::string, std::vector<std::string>>;

FormValues ParseForm(std::string_view body);
// The first value of `key`, or "".
std::string FormValue(const FormValues& form, const std::string& key);

}  // namespace qm::web
