#pragma once
// Open-file descriptors: every connection holds one, and so do the stores (each source's log
// database, its write-ahead log, the search index, the queue files). Service managers start a
// process with a soft limit of 1,024, which idle sockets alone would exhaust long before the
// connection cap; the hard limit is usually far higher and ours to take.
#include <cstddef>

namespace qm::app {

// Raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit in force afterwards
// (unchanged when raising fails; 0 when it cannot be read).
size_t RaiseDescriptorLimit();

// The connection cap per listener that keeps room for the stores: up to three listeners (HTTP,
// HTTPS and the port-80 side) share `descriptor_limit` less a quarter kept for files (at least
// 256). Never above `configured`, never below 16. A zero `descriptor_limit` leaves `configured`.
size_t ConnectionCapWithin(size_t configured, size_t descriptor_limit);

}  // namespace qm::app
