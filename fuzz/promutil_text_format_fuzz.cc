// Fuzz target for the Prometheus text parser (libFuzzer). Besides "no crash, no sanitizer
// report", every series name of a parsed text must parse back to itself: that pins the
// label escaping the store's series names depend on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "promutil/text_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qm::promutil::ParseText(text);
  if (!parsed) return 0;
  for (const auto& [name, family] : *parsed) {
    for (const auto& sample : family.samples) {
      std::string series = qm::promutil::SeriesName(sample);
      auto again = qm::promutil::ParseText(series + " 1\n");
      if (!again || again->size() != 1) std::abort();
      const auto& f = again->begin()->second;
      if (f.samples.size() != 1 || qm::promutil::SeriesName(f.samples[0]) != series) std::abort();
    }
  }
  return 0;
}

#ifdef QM_FUZZ_STDIN_MAIN
// AFL++ in its classic mode (afl-g++): one input on standard input per run.
#include <iostream>
#include <iterator>
#include <string>

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}
#endif
