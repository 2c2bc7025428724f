# cmake -DINPUT=public_suffix_list.dat -DOUTPUT=tld_list.cc -P gen_tld_list.cmake
#
# Writes the C++ table of top-level domains from the Public Suffix List: the ICANN section only,
# single-label ASCII entries only (no dots, wildcards, "!" exceptions or internationalised
# names), upper-cased with a leading dot (".COM"), sorted and without duplicates, so the
# program can binary-search it. The generated file checks the order at compile time.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "gen_tld_list.cmake needs -DINPUT=<list.dat> and -DOUTPUT=<file.cc>")
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} not found (Debian package publicsuffix)")
endif()

file(READ "${INPUT}" text)
set(begin_marker "// ===BEGIN ICANN DOMAINS===")
set(end_marker "// ===END ICANN DOMAINS===")
string(FIND "${text}" "${begin_marker}" begin_at)
string(FIND "${text}" "${end_marker}" end_at)
if(begin_at EQUAL -1 OR end_at EQUAL -1 OR end_at LESS begin_at)
  message(FATAL_ERROR "${INPUT}: no ICANN section between \"${begin_marker}\" and \"${end_marker}\"")
endif()
string(LENGTH "${begin_marker}" marker_length)
math(EXPR section_at "${begin_at} + ${marker_length}")
math(EXPR section_length "${end_at} - ${section_at}")
string(SUBSTRING "${text}" ${section_at} ${section_length} section)

# CMake lists split on ";" and treat brackets specially; comments may hold either, and no
# rule does, so drop them before turning lines into list items.
string(REPLACE ";" " " section "${section}")
string(REPLACE "[" " " section "${section}")
string(REPLACE "]" " " section "${section}")
string(REPLACE "\r" "" section "${section}")
string(REPLACE "\n" ";" lines "${section}")

set(tlds "")
foreach(line IN LISTS lines)
  # A rule is the text before the first white space; comment lines start with "//".
  string(REGEX REPLACE "^[ \t]+" "" line "${line}")
  string(REGEX REPLACE "[ \t].*$" "" line "${line}")
  if(line MATCHES "^[A-Za-z0-9-]+$")
    string(TOUPPER "${line}" line)
    list(APPEND tlds ".${line}")
  endif()
endforeach()
list(REMOVE_DUPLICATES tlds)
list(SORT tlds COMPARE STRING CASE SENSITIVE)
list(LENGTH tlds count)
if(count LESS 200)
  message(FATAL_ERROR "${INPUT}: only ${count} top-level domains in the ICANN section; is the file complete?")
endif()

set(entries "")
foreach(tld IN LISTS tlds)
  string(APPEND entries "    \"${tld}\",\n")
endforeach()
file(WRITE "${OUTPUT}" "// Generated from ${INPUT} by src/tld/gen_tld_list.cmake. Do not edit.
#include <algorithm>
#include <span>
#include <string_view>

#include \"tld/tld.h\"

namespace qm::tld {
namespace {

constexpr std::string_view kTopLevelDomains[] = {
${entries}};

static_assert(std::ranges::is_sorted(kTopLevelDomains), \"IsTLD binary-searches this table\");
static_assert(std::ranges::adjacent_find(kTopLevelDomains) == std::ranges::end(kTopLevelDomains),
              \"duplicate top-level domain\");

}  // namespace

std::span<const std::string_view> TopLevelDomains() { return kTopLevelDomains; }

}  // namespace qm::tld
")
