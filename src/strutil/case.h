#pragma once
// Name and case helpers for labels shown to people.
// Pure functions; thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace qm::strutil {

// Splits a CamelCase name into words: runs of lower-case letters, of upper-case letters,
// of digits and of everything else; where an upper-case run is followed by a lower-case
// run, its last letter starts the lower-case word ("PDFLoader" → PDF, Loader).
// A name that is not valid UTF-8 is one word; the empty name gives no words.
std::vector<std::string> CamelCaseSplit(std::string_view name);

// The words of CamelCaseSplit joined by single blanks:
// "TelegramChatID" → "Telegram Chat ID", "FTSQuery" → "FTS Query", "GL11Version" →
// "GL 11 Version".
std::string CamelToTitle(std::string_view name);

// Title case: the first letter of each word upper case, every other letter lower case.
// A word starts at a letter or digit that follows the start of the text or a character
// that is neither a letter, a digit, an underscore nor an apostrophe
// ("slack webhook" → "Slack Webhook", "telegramchatid" → "Telegramchatid").
// Invalid UTF-8 bytes are kept as they are.
std::string TitleCase(std::string_view text);

// Lower case of every code point (simple case mapping). Invalid UTF-8 bytes are each
// replaced by U+FFFD, so the result is always valid UTF-8.
std::string ToLower(std::string_view text);

}  // namespace qm::strutil
