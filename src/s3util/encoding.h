#pragma once
// Encodings the S3 REST interface needs: its URI encoding and hex SHA-256 digests.
#include <string>
#include <string_view>

namespace qm::s3util {

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and '/' when `keep_slash`), with
// upper-case hex: the encoding the signature's canonical request uses, so a URL built with
// it is signed as it is sent.
std::string UriEncode(std::string_view text, bool keep_slash);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace qm::s3util
