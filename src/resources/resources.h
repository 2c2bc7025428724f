#pragma once
// Files compiled into the binary (migrations, views, static assets, data lists).
// Nothing is read from the source tree at run time. Thread-safe: the table is immutable.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::resources {

struct File {
  std::string_view path;  // e.g. "migrations/0_init.up.sql"
  std::string_view data;
};

// The file at exactly `path`, or nullopt.
std::optional<std::string_view> Find(std::string_view path);

// Files whose path starts with `dir` + "/", sorted by path.
std::vector<File> List(std::string_view dir);

// Defined by the generated table.
extern const File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace qm::resources
