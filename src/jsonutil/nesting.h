#pragma once
// A depth bound for JSON that comes from outside. The JSON library parses without recursion,
// but its serializer, copies and comparisons recurse once per level: a small compressed body of
// tens of thousands of "[" would overflow the stack of whoever dumps or copies the parsed tree.
// Every decoder of outside JSON checks the bound before parsing.
//
// Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace qm::jsonutil {

// Deep enough for any real document (log records rarely pass ten levels), shallow enough that
// every recursive walk over a parsed tree stays far inside a worker thread's stack.
inline constexpr int kMaxJsonNesting = 256;

// True when no array or object in `text` lies more than `max_depth` levels deep. Brackets inside
// strings do not count. One linear pass without allocation; `text` need not be valid JSON.
bool JsonNestingWithin(std::string_view text, int max_depth = kMaxJsonNesting);

// The error text decoders answer with when the bound is passed.
std::string JsonTooDeepMessage(int max_depth = kMaxJsonNesting);

}  // namespace qm::jsonutil
