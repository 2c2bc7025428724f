#include "logs/search_index.h"

#include <xapian.h>

#include <filesystem>

#include "core/log.h"
#include "jsonutil/nesting.h"
#include "logs/log_builder.h"
#include "logs/log_service.h"

namespace qm::logs {
namespace {

namespace fs = std::filesystem;

// Term prefix of a field: Xapian's convention for user prefixes is "X" and upper case; a ':'
// keeps a field's prefix apart from the start of a term.
std::string FieldPrefix(const std::string& field) {
  std::string p = "X";
  for (char c : field) p += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p + ":";
}

std::string FieldText(const nlohmann::ordered_json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

SearchIndex::~SearchIndex() = default;
SearchIndexRegistry::~SearchIndexRegistry() = default;

std::pair<std::string, nlohmann::ordered_json> loggToSearchDoc(const Logg& record) {
  std::string id = record.Source + "-" + std::to_string(record.ID);
  // A line stored as text may still look like deep JSON; past the bound it is indexed as text.
  nlohmann::ordered_json fields;
  // Only a text that can be an object is parsed (and scanned for depth first): most lines are
  // plain text and cost one look at their first character.
  const size_t first = record.Msg.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && record.Msg[first] == '{' &&
      jsonutil::JsonNestingWithin(record.Msg)) {
    fields = nlohmann::ordered_json::parse(record.Msg, nullptr, false);
  }
  if (!fields.is_discarded() && fields.is_object()) {
    fields["timestamp"] = record.Timestamp;
    fields["source"] = record.Source;
    return {id, fields};
  }
  fields = nlohmann::ordered_json::object();
  fields["timestamp"] = record.Timestamp;
  fields["source"] = record.Source;
  fields["msg"] = record.Msg;
  return {id, fields};
}

Status IndexLoggs(SearchIndex& index, const Batch& batch) {
  std::lock_guard lock(index.mu);
  try {
    Xapian::TermGenerator terms;
    terms.set_stemmer(Xapian::Stem("english"));
    size_t without_id = 0;
    for (const Logg& record : batch) {
      // Documents are keyed by the line's row id: lines that never got one (ID 0, as ingest
      // batches carry before they are stored) would all share one key and replace each other.
      if (record.ID <= 0) {
        ++without_id;
        continue;
      }
      auto [id, fields] = loggToSearchDoc(record);
      Xapian::Document doc;
      terms.set_document(doc);
      for (const auto& [name, value] : fields.items()) {
        std::string text = FieldText(value);
        terms.index_text(text, 1, FieldPrefix(name));
        terms.index_text(text);
        terms.increase_termpos();
      }
      doc.set_data(fields.dump());
      std::string id_term = "Q" + id;
      doc.add_boolean_term(id_term);
      index.db->replace_document(id_term, doc);
    }
    index.db->commit();
    if (without_id > 0) {
      QM_LOG("ERROR search index: skipped {} of {} lines without a row id (source {})", without_id,
             batch.size(), batch.front().Source);
    }
  } catch (const Xapian::Error& e) {
    return Failf("{}", e.get_description());
  }
  return Ok();
}

Result<std::shared_ptr<SearchIndex>> SearchIndexRegistry::GetSearchIdx(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = indexes_.find(name); it != indexes_.end()) return it->second;
  fs::path dir = fs::path(data_dir_) / name;
  std::error_code ec;
  (void)fs::status(dir, ec);
  // A path under a file (ENOTDIR) does not exist either; creating it fails below.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    QM_FATAL("can't check data dir, check permissions: {}", ec.message());
  }
  auto index = std::make_shared<SearchIndex>();
  try {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Failf("{}: {}", dir.parent_path().string(), ec.message());
    index->db = std::make_unique<Xapian::WritableDatabase>(dir.string(), Xapian::DB_CREATE_OR_OPEN);
  } catch (const Xapian::Error& e) {
    return Failf("{}", e.get_description());
  }
  indexes_[name] = index;
  return index;
}

void SearchIndexRegistry::Close(const std::string& token) {
  std::vector<std::shared_ptr<SearchIndex>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = indexes_.begin(); it != indexes_.end();) {
      if (it->first.starts_with(token + "/")) {
        closing.push_back(it->second);
        it = indexes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& index : closing) {
    std::lock_guard lock(index->mu);
    try {
      index->db->close();
    } catch (const Xapian::Error& e) {
      QM_LOG("ERROR closing search index: {}", e.get_description());
    }
  }
}

void SearchIndexRegistry::AttachTo(LogService& service) {
  service.SetSearchIndexProcessor(
      [this](const std::string& name, std::span<const std::string> items) {
        return processSearchIdxQueue(name, items);
      });
  service.AddSourceRemovalHook([this](const std::string& token) { Close(token); });
}

Status SearchIndexRegistry::processSearchIdxQueue(const std::string& queue_name,
                                                  std::span<const std::string> items) {
  Batch batch;
  for (const std::string& item : items) {
    auto decoded = DecodeBatch(item);
    if (!decoded) {
      QM_LOG("ERROR dropping undecodable batch of queue {}: {}", queue_name, decoded.error().message);
      continue;
    }
    batch.insert(batch.end(), decoded->begin(), decoded->end());
  }
  if (batch.empty()) return Ok();
  size_t slash = queue_name.find('/');
  if (slash == std::string::npos) {
    QM_LOG("ERROR, not enough path parts");
    return Ok();
  }
  auto index = GetSearchIdx(queue_name.substr(0, slash) + "/search-index");
  if (!index) {
    QM_LOG("error indexing {}", index.error().message);
    return Ok();
  }
  // The outcome is logged; the items are done either way (as the index feed has always
  // treated them), so a damaged index cannot hold a queue forever.
  if (auto st = IndexLoggs(**index, batch); !st) QM_LOG("error indexing {}", st.error().message);
  return Ok();
}

}  // namespace qm::logs
