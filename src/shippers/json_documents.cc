#include "shippers/json_documents.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonutil/nesting.h"
#include "shippers/document_scan.h"

namespace qm::shippers {
namespace {

// The parser's own message for a text that did not parse (the error path only).
std::string ParseError(std::string_view text) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number beyond a double's range (out_of_range, not parse_error).
    return e.what();
  }
  return "not JSON";
}

}  // namespace

Result<ShippedRecord> DocumentRecord(std::string_view raw) {
  raw = TrimJsonSpace(raw);
  ScannedDocument scanned = ScanDocument(raw);
  if (!scanned.valid) return Fail(scanned.error);
  ShippedRecord record;
  record.time_unix_nano = scanned.time_unix_nano;
  if (scanned.string) {
    record.text = std::move(scanned.text);
  } else {
    record.body_json = std::string(raw);
  }
  return record;
}

Result<DecodedBatch> DecodeJsonDocuments(std::string_view text) {
  DecodedBatch batch;
  std::string_view body = TrimJsonSpace(text);
  if (body.empty()) return batch;
  if (body.front() == '[') {
    if (!jsonutil::JsonNestingWithin(body)) {
      return Fail("invalid JSON array: " + jsonutil::JsonTooDeepMessage());
    }
    // Parsed keeping member order, so each document is stored with its members as sent.
    auto array = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (array.is_discarded()) return Failf("invalid JSON array: {}", ParseError(body));
    batch.records.reserve(array.size());
    for (const auto& element : array) {
      auto record =
          DocumentRecord(element.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      if (!record) return std::unexpected(record.error());
      batch.records.push_back(std::move(*record));
    }
    return batch;
  }
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = TrimJsonSpace(body.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (line.empty()) continue;
    auto record = DocumentRecord(line);
    if (!record) return Failf("line {}: invalid JSON: {}", line_no, record.error().message);
    batch.records.push_back(std::move(*record));
  }
  return batch;
}

}  // namespace qm::shippers
