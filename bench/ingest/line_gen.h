#pragma once
// Realistic log lines for the ingest benchmark: a mix of web access lines, JSON structured
// lines and application text lines over a vocabulary of a few thousand words, with the
// high-cardinality tokens real logs carry (request ids, addresses, numbers). Deterministic
// for a given seed, about 220 bytes a line on average.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::bench {

std::vector<std::string> GenerateLines(size_t n, uint64_t seed = 42);

}  // namespace qm::bench
