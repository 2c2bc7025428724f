#pragma once
// Log shipping: per ingest URL, a reader thread fills a batch from the files and the journal
// and seals it (gzip) once it is full or a second old, and a sender thread posts it
// (log_post.h) while the next one is filled. A failed post is tried again after 1 s, 2 s,
// 4 s … (at most 30 s) with the same batch, and the reader stops at the next sealed batch:
// at most two batches per URL are held in memory, the rest stays in the files and the
// journal. Positions are written to the state file after each stored batch (positions.h).
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/options.h"
#include "agent/positions.h"

namespace qm::agent {

class Shipping {
 public:
  // Starts a thread per target of `o`. A journal that cannot be opened is logged and left
  // out; files go on.
  Shipping(const Options& o, Positions& positions, std::string host, std::string user_agent);
  // Stops the threads (a post under way is abandoned; its batch is sent again next time).
  ~Shipping();

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace qm::agent
