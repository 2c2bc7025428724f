// Saved transformers on the scratch page: the list and removal.
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "logs/handlers.h"
#include "models/misc.h"
#include "strutil/parse_int.h"
#include "tmplfuncs/relative_time.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::logs {
namespace {

// The script's first non-empty line, cut for the list.
std::string FirstLine(const std::string& base64_script) {
  auto script = text::Base64Decode(base64_script);
  // A script that does not decode gives an empty preview, so its row still appears in the list and
  // can be removed.
  if (!script) return "";
  size_t start = 0;
  // For "\n  \nfoo\nbar", start moves from 0 to 1 to 4, skipping the two blank lines, and "foo" is
  // returned.
  while (start < script->size()) {
    size_t end = script->find('\n', start);
    std::string line = script->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "\r" counts as blank so that the empty lines of a script with CRLF line ends are skipped
    // too.
    if (line.find_first_not_of(" \t\r") != std::string::npos) {
      return line.size() > 80 ? line.substr(0, 80) + "…" : line;
    }
    // The last line has no newline after it. Without this break, npos + 1 would wrap to 0 and the
    // loop would start over forever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace

void FillTransformers(const web::WebContext& ctx, web::Page& page) {
  // The id settles the order of transformers with the same name, so the list stays stable between
  // reloads.
  auto rows = record::Find<models::Transformer>(*ctx.env.GDB, "", {}, "name asc, id asc");
  if (!rows) {
    QM_LOG("ERROR loading transformers: {}", rows.error().message);
    page.Show("NO_TRANSFORMERS");
    return;
  }
  // Taken once, so that all rows measure their age from the same moment.
  const auto now = std::chrono::system_clock::now();
  for (const auto& t : *rows) {
    auto* row = page.dict().AddSectionDictionary("TRANSFORMER");
    row->SetIntValue("ID", static_cast<long>(t.Model.ID));
    row->SetValue("NAME", t.Name);
    row->SetValue("FIRST_LINE", FirstLine(t.TransformScript));
    row->SetValue("CREATED_AGO", tmplfuncs::RelativeTime(t.Model.CreatedAt, now));
  }
  if (rows->empty()) page.Show("NO_TRANSFORMERS");
}

void TransformerDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto it = req.params.find("id");
  auto id = strutil::ParseInt64(it == req.params.end() ? "" : it->second);
  // Rejects zero and negative ids before the cast to unsigned below.
  if (!id || *id <= 0) return web::ErrorText(res, "invalid transformer id", 404);
  auto t = record::FindById<models::Transformer>(*ctx.env.GDB, static_cast<uint64_t>(*id));
  if (!t) return web::ErrorText(res, t.error().message);
  if (!*t) return web::ErrorText(res, "record not found", 404);
  if (auto st = record::Remove<models::Transformer>(*ctx.env.GDB, (*t)->Model.ID); !st) {
    QM_LOG("ERROR removing transformer {}: {}", *id, st.error().message);
    return web::ErrorText(res, st.error().message);
  }
  QM_LOG("removed transformer {}", text::QuoteCut((*t)->Name));
  web::SessionOf(req).PutFlash({"success", "Transformer removed."});
  res.SetHeader("HX-Redirect", "/scratch");
}

}  // namespace qm::logs
