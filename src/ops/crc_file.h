#pragma once
// `CRCFile`: the fingerprint of a file, the CRC-32 (IEEE) of its whole content as 8
// lower-case hexadecimal digits. Any error opening or reading the file is returned.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace qm::ops {

Result<std::string> CRCFile(const std::string& path);

// The 8-digit form of a CRC-32 value ("0000abcd").
std::string CRCText(uint32_t crc);

}  // namespace qm::ops
