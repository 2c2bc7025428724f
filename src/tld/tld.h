#pragma once
// Top-level domains and the check of the configured host name (setting "global.host").
//
// The list is the ICANN section of the Public Suffix List as shipped by Debian's publicsuffix
// package, single-label ASCII entries only, fixed when the program is built. Each entry is
// stored upper-case with a leading dot: ".COM", ".IO", ".ZW".
//
// Thread safety: everything here is pure and reads only constant data; call from any thread.
#include <span>
#include <string_view>

#include "core/error.h"

namespace qm::tld {

// Every top-level domain, in the stored form (".COM"), sorted ascending, no duplicates.
std::span<const std::string_view> TopLevelDomains();

// True when `tld` is exactly an entry of the list, i.e. it is given in the stored form:
// upper-case with a leading dot. IsTLD(".COM") is true; IsTLD("COM") and IsTLD(".com") are not.
bool IsTLD(std::string_view tld);

// Checks a host name as typed by the administrator. Fails with:
//  - "just the domain, no HTTP" when the text, lower-cased, is longer than 3 characters and
//    starts with "http" (this also refuses names like "httplogs.example.com");
//  - "invalid domain" when the text has no dot (including the empty text);
//  - "invalid tld" when the part after the last dot, upper-cased, is not a top-level domain
//    (so "example.com:8080" and "example.com." fail here).
// Case does not matter: "Logs.Example.COM" is accepted.
Status ValidateDomain(std::string_view domain);

}  // namespace qm::tld
