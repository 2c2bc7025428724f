#pragma once
// Compressing the status page once per rebuild, for the clients that take gzip.
// Pure; thread-safe.
#include <string>
#include <string_view>

namespace qm::status {

// `text` gzip-compressed; "" on failure (the page then goes uncompressed).
std::string Gzip(const std::string& text);

// True when an Accept-Encoding header lists gzip without refusing it (q=0).
bool AcceptsGzip(std::string_view header);

}  // namespace qm::status
