/*
 * Compresses a whole text in one zlib call, and reads an Accept-Encoding header to tell whether
 * the client takes the result.
 */
#include "status/gzip.h"

#include <zlib.h>

#include <cstdlib>

namespace qm::status {

std::string Gzip(const std::string& text) {
  z_stream z{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound gives the worst-case size, so the single Z_FINISH call has room to end the
  // stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    header = comma == std::string_view::npos ? "" : header.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (!part.starts_with("gzip")) continue;
    std::string_view rest = part.substr(4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return true;
    if (!rest.starts_with(';')) continue;
    size_t q = rest.find("q=");
    if (q == std::string_view::npos) return true;
    // "gzip;q=0" parses to 0 and is refused; "gzip;q=0.5" is accepted.
    return std::strtod(std::string(rest.substr(q + 2)).c_str(), nullptr) > 0;
  }
  return false;
}

}  // namespace qm::status
