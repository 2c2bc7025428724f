// Transform scripts: the scratch page, the preview and save endpoints, and the dry run of a
// named transformer over posted lines. Scripts run in the transform sandbox (jsutil), one
// fresh interpreter per line, each bounded to 1 second.
#include <chrono>

#include <fmt/format.h>

#include "compressutil/line_split.h"
#include "compressutil/white_space.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "form/escape.h"
#include "jsutil/sandbox.h"
#include "logs/handlers.h"
#include "logs/log_service.h"
#include "models/misc.h"
#include "web/form.h"
#include "web/page.h"

namespace qm::logs {
namespace {

constexpr std::chrono::seconds kScriptLimit{1};

std::string Param(const http::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}

// Form fields from a URL-encoded body or, failing that, the query (the preview is a GET).
std::string Field(const http::Request& req, const web::FormValues& form, const std::string& key) {
  auto it = form.find(key);
  if (it != form.end() && !it->second.empty()) return it->second.front();
  return text::QueryValue(req.query, key);
}

jsutil::TransformResult Run(const web::WebContext& ctx, const std::string& input,
                            const std::string& script) {
  if (ctx.env.Transforms == nullptr) return {input, "", "transform scripts are not available"};
  return ctx.env.Transforms->ProcessString(input, script, kScriptLimit);
}

}  // namespace

void ScratchHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  web::Page page(req, ctx);
  FillTransformers(ctx, page);
  page.Render(res, "scratch.html");
}

void LogTransformHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  web::FormValues form = web::ParseForm(req.body);
  std::string input = Field(req, form, "input");
  QM_LOG("transform preview: {} bytes of input", input.size());
  auto result = Run(ctx, input, Field(req, form, "js"));
  web::Page page(req, ctx);
  page.Set("INPUT", input);
  page.Set("OUTPUT", result.output);
  if (!result.console.empty()) {
    page.Show("CONSOLE");
    page.Set("CONSOLE_OUTPUT", result.console);
  }
  if (!result.error.empty()) {
    page.Show("ERROR");
    page.Set("ERROR_TEXT", result.error);
  }
  page.Render(res, "_log_transform.html");
}

void LogTransformSaveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  web::FormValues form = web::ParseForm(req.body);
  models::Transformer t;
  t.Name = Field(req, form, "name");
  t.TransformScript = text::Base64Encode(Field(req, form, "js"));
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (auto st = record::Insert(*ctx.env.GDB, t); !st) {
    res.body = "<p>" + form::EscapeHTML(st.error().message) + "</p>";
    return;
  }
  res.body = "<p>Successfully Saved.</p>";
  res.SetHeader("HX-Trigger", "transformers-changed");  // the list on the page reloads
}

void BatchLogWithTransformHandler(const web::WebContext& ctx, http::Request& req,
                                  http::Response& res) {
  std::string name = Param(req, "name");
  // Only a live source's token may run scripts: the endpoint is open, and each line costs up
  // to a second of a helper's time.
  if (!ctx.env.Logs->IsSourceToken(Param(req, "source"))) {
    http::PlainError(res, 400, "invalid log source");
    return;
  }
  auto t = record::First<models::Transformer>(*ctx.env.GDB, "name = ?", {name});
  if (!t || !*t) {
    std::string error = !t ? t.error().message : "record not found";
    QM_LOG("dry run of transformer {}: {}", text::QuoteCut(name), error);
    http::PlainError(res, 500, error);
    return;
  }
  auto script = text::Base64Decode((*t)->TransformScript);
  if (!script) {
    QM_LOG("dry run of transformer {}: {}", text::QuoteCut(name), script.error().message);
    http::PlainError(res, 500, script.error().message);
    return;
  }
  std::vector<std::string> lines;
  size_t posted = 0;
  auto split = compressutil::SplitLines(
      req.body, {.max_decompressed_bytes = ctx.env.Logs->options().limits.max_decompressed_bytes},
      [&](std::string_view line) {
        if (++posted <= kMaxDryRunLines) lines.emplace_back(line);
      });
  if (!split) {
    http::PlainError(res, 413, split.error().message);
    return;
  }
  if (posted > kMaxDryRunLines) {
    http::PlainError(res, 413,
                     fmt::format("a dry run takes at most {} lines, got {}", kMaxDryRunLines, posted));
    return;
  }
  // Counts only: the lines and what the script made of them are the sender's data, and
  // writing them out would let one request fill the process log.
  size_t outputs = 0, errors = 0;
  for (const auto& line : lines) {
    auto result = Run(ctx, line, *script);
    if (!result.error.empty()) ++errors;
    if (!compressutil::TrimWhiteSpace(result.output).empty()) ++outputs;
  }
  QM_LOG("dry run of transformer {}: {} lines, {} outputs, {} script errors",
         text::QuoteCut(name), lines.size(), outputs, errors);
}

}  // namespace qm::logs
