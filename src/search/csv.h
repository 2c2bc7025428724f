#pragma once
// CSV records as the export writes them: fields separated by ",", records ended by a single
// line feed; a field is enclosed in double quotes (inner quotes doubled) when it contains a
// comma, a double quote, a carriage return or a line feed, begins with white space, or is
// exactly "\." (which some readers take as an end-of-data mark). Pure; thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace qm::search {

void AppendCSVField(std::string& out, std::string_view field);
void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields);

}  // namespace qm::search
