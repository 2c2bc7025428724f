/*
 * Lets a function return either its value or a message: Fail and Failf build the unexpected side,
 * which converts implicitly to a Result of whatever value type, or to Status.
 */
#pragma once
// The error value every fallible function returns beside its result.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qm {

struct Error {
  std::string message;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& what() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The format string is checked against the argument types at compile time.
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

}  // namespace qm
