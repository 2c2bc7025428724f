#include "resources/resources.h"

#include <algorithm>
#include <string>

namespace qm::resources {

std::optional<std::string_view> Find(std::string_view path) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].path == path) return kEmbeddedFiles[i].data;
  }
  return std::nullopt;
}

std::vector<File> List(std::string_view dir) {
  std::string prefix(dir);
  prefix += '/';
  std::vector<File> out;
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (kEmbeddedFiles[i].path.starts_with(prefix)) out.push_back(kEmbeddedFiles[i]);
  }
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return out;
}

}  // namespace qm::resources
