/*
 * Builds synthetic log lines from one seeded random stream. GenerateLines first draws a
 * vocabulary, then a pool of 400 paths made from it, and then formats n lines whose words and
 * paths come from those pools with low indexes favoured. Vocabulary, paths and lines share one
 * Rng, so adding or dropping a draw changes the text generated after it.
 */
#include "line_gen.h"

#include <fmt/format.h>

namespace qm::bench {
namespace {

// xorshift64*: fast and good enough to vary text.
class Rng {
 public:
  // A zero state would stay zero under shifts and xors, so seed 0 becomes 1 and gives the same
  // stream as seed 1.
  explicit Rng(uint64_t seed) : s_(seed ? seed : 1) {}
  uint64_t Next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 2685821657736338717ULL;
  }
  // Gives 0 to n - 1; n must not be 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Skewed towards small indexes, as word frequencies are.
  size_t Zipfish(size_t n) {
    // The smaller of two uniform draws favours low indexes: with n = 10, index 0 comes up in 19 of
    // 100 pairs and index 9 in 1 of 100.
    size_t a = Below(n), b = Below(n);
    return a < b ? a : b;
  }

 private:
  uint64_t s_;
};

std::vector<std::string> Vocabulary(Rng& rng, size_t n) {
  static const char* kSyllables[] = {"ka", "lo", "mi", "ser", "ven", "to", "ra", "ne", "di", "qu",
                                     "an", "tor", "el", "ix", "po", "ste", "gra", "bul", "fen", "cha",
                                     "re", "sync", "db", "io", "net", "log", "user", "auth", "cache", "job"};
  std::vector<std::string> words;
  words.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string w;
    // One to three syllables a word. Repeats are kept, so there can be fewer than n distinct
    // words: just 30 one-syllable words are possible.
    size_t parts = 1 + rng.Below(3);
    for (size_t p = 0; p < parts; ++p) w += kSyllables[rng.Below(std::size(kSyllables))];
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

std::vector<std::string> GenerateLines(size_t n, uint64_t seed) {
  Rng rng(seed);
  auto words = Vocabulary(rng, 5000);
  std::vector<std::string> paths;
  for (int i = 0; i < 400; ++i) {
    paths.push_back(fmt::format("/api/v{}/{}/{}", 1 + rng.Below(3), words[rng.Zipfish(words.size())],
                                words[rng.Zipfish(words.size())]));
  }
  // Repeated entries act as weights: info fills 3 of 6 slots, so about half the JSON lines get it.
  static const char* kLevels[] = {"info", "info", "info", "warn", "error", "debug"};
  static const char* kUpper[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG"};
  static const int kStatus[] = {200, 200, 200, 200, 201, 204, 301, 304, 400, 404, 500, 503};
  static const char* kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
      "curl/7.88.1", "Go-http-client/1.1", "python-requests/2.31.0", "kube-probe/1.28"};
  auto phrase = [&](size_t k) {
    std::string s;
    for (size_t i = 0; i < k; ++i) {
      if (i) s += ' ';
      s += words[rng.Zipfish(words.size())];
    }
    return s;
  };

  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // 0 to 34 gives an access line, 35 to 69 a JSON line and 70 to 99 a text line.
    uint64_t kind = rng.Below(100);
    // The hour is fixed, so times repeat after 3600 lines: i = 3725 gives min 2 and sec 5, as i =
    // 125 does.
    int sec = static_cast<int>(i % 60), min = static_cast<int>((i / 60) % 60);
    if (kind < 35) {
      out.push_back(fmt::format(
          "{}.{}.{}.{} - - [15/Dec/2026:03:{:02}:{:02} +0000] \"{} {}?id={}&page={} HTTP/1.1\" {} {} \"https://{}.example.com{}\" \"{}\" rt={}.{:03}",
          1 + rng.Below(254), rng.Below(256), rng.Below(256), 1 + rng.Below(254), min, sec,
          rng.Below(4) ? "GET" : "POST", paths[rng.Zipfish(paths.size())], rng.Below(1000000),
          rng.Below(50), kStatus[rng.Below(std::size(kStatus))], rng.Below(90000),
          words[rng.Zipfish(words.size())], paths[rng.Zipfish(paths.size())], kAgents[rng.Below(std::size(kAgents))], rng.Below(3), rng.Below(1000)));
    } else if (kind < 70) {
      out.push_back(fmt::format(
          R"({{"level":"{}","ts":"2026-12-15T03:{:02}:{:02}.{:03}Z","msg":"{}","req_id":"{:016x}","user_id":{},"path":"{}","dur_ms":{}.{:02},"host":"web-{}","service":"{}","version":"1.{}.{}"}})",
          kLevels[rng.Below(std::size(kLevels))], min, sec, rng.Below(1000), phrase(3 + rng.Below(6)),
          rng.Next(), rng.Below(200000), paths[rng.Zipfish(paths.size())], rng.Below(900),
          rng.Below(100), rng.Below(12), words[rng.Zipfish(words.size())], rng.Below(20), rng.Below(10)));
    } else {
      // The mask keeps 48 bits, so trace is exactly 12 hex digits once padded.
      out.push_back(fmt::format(
          "2026-12-15T03:{:02}:{:02}.{:03}Z {} [{}-worker-{}] {} task={} attempt={} elapsed={}ms trace={:012x}",
          min, sec, rng.Below(1000), kUpper[rng.Below(std::size(kUpper))],
          words[rng.Zipfish(words.size())], rng.Below(16), phrase(12 + rng.Below(10)),
          rng.Below(100000000), rng.Below(5), rng.Below(5000), rng.Next() & 0xffffffffffffULL));
    }
  }
  return out;
}

}  // namespace qm::bench
