#pragma once
// JSON and plain-text renderings of arbitrary values for pages.
// Pure functions; thread-safe.
//
// JSON text here is compact and safe to embed in HTML: in strings, '<', '>' and '&' are
// written as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, control
// characters as \b \f \n \r \t or \u00XX, and each byte that is not valid UTF-8 as \ufffd.
// Object keys keep the order of the value (sorted for nlohmann::json, insertion order for
// nlohmann::ordered_json). Numbers: integers in decimal; floating-point values in the
// shortest form that reads back exactly, plain below 1e21 and from 1e-6 on
// (100, 0.5, 123456.789), exponent form outside that (1e+21, 1e-7, 1.5e-10). NaN and
// infinities cannot be encoded. Binary values are written as standard Base64 strings.
#include <nlohmann/json.hpp>
#include <string>

namespace qm::tmplfuncs {

// Template function `toJSON`: the value as compact JSON; empty text if it cannot be
// encoded (NaN, infinity or a discarded value anywhere inside it).
std::string toJSON(const nlohmann::json& value);
std::string toJSON(const nlohmann::ordered_json& value);

// Template function `JSONAsValueInJSON`: compact JSON of an object whose only key "data"
// holds the value; empty text on failure.
std::string JSONAsValueInJSON(const nlohmann::json& value);
std::string JSONAsValueInJSON(const nlohmann::ordered_json& value);

// The default text form of a value: a string as it is, null as "<nil>", booleans as
// true/false, integers in decimal, floating-point values in the shortest form that reads
// back exactly with an exponent when it is below -4 or at least 6 (0.5, 123456, 1e+06,
// 1.5e-05), NaN and infinities as NaN, +Inf, -Inf, arrays as "[a b c]" and objects as
// "map[k1:v1 k2:v2]" with keys sorted, members in their default form.
std::string DefaultText(const nlohmann::json& value);
std::string DefaultText(const nlohmann::ordered_json& value);

}  // namespace qm::tmplfuncs
