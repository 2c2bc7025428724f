#pragma once
// Set: an unordered set of texts (the source token set, the started queue names).
//
// Thread safety: thread-compatible, like a standard container. Concurrent calls of the
// const members (Has, List, Size, Empty) are safe; any call of Include or IncludeList
// must not overlap any other call on the same Set. Callers that share a Set between
// tasks guard it with their own mutex.
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm::strutil {

class Set {
 public:
  Set() = default;
  Set(std::initializer_list<std::string_view> items) { IncludeList(items); }

  // True when `item` is a member.
  bool Has(std::string_view item) const { return items_.find(item) != items_.end(); }

  // Adds `item`; adding a member again changes nothing.
  void Include(std::string_view item) {
    if (!Has(item)) items_.emplace(item);
  }

  // Adds every text of `items` (any range of things convertible to std::string_view).
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
  void IncludeList(const R& items) {
    for (auto&& item : items) Include(std::string_view(item));
  }
  void IncludeList(std::initializer_list<std::string_view> items) {
    for (std::string_view item : items) Include(item);
  }

  // The members, in no fixed order.
  std::vector<std::string> List() const { return {items_.begin(), items_.end()}; }

  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }

 private:
  // Transparent hashing lets Has look up a string_view without building a string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> items_;
};

}  // namespace qm::strutil
