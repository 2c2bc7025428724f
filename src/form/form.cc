/*
 * Turns record fields into the text and per-key entries that describe a form. AddField derives one
 * key and files label, kind and value under it, where LabelFromField later looks. HeaderText
 * builds on ValueText, so header times and field values share one text form.
 */
#include "form/form.h"

#include <fmt/format.h>

#include <variant>

#include "strutil/case.h"

namespace qm::form {

std::string FieldKey(std::string_view name) { return strutil::ToLower(name); }

std::string ValueText(record::Kind kind, const sql::Value& v) {
  // NULL is handled first because the final std::get throws on anything but a string.
  if (std::holds_alternative<sql::Null>(v)) return "";
  if (const auto* i = std::get_if<int64_t>(&v)) {
    switch (kind) {
      case record::Kind::kBool:
        return *i != 0 ? "true" : "false";
      // A stored -1 shows as 18446744073709551615.
      case record::Kind::kUint:
        // The record layer stores uint64 as int64; show the value the field holds.
        return fmt::format("{}", static_cast<uint64_t>(*i));
      default:
        return fmt::format("{}", *i);
    }
  }
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return std::get<std::string>(v);
}

std::string HeaderText(const record::Header& h) {
  std::string out =
      fmt::format("{{{} {} {}", h.ID, ValueText(record::Kind::kTime, record::ToValue(h.CreatedAt)),
                  ValueText(record::Kind::kTime, record::ToValue(h.UpdatedAt)));
  if (h.DeletedAt) out += " " + ValueText(record::Kind::kNullTime, record::ToValue(h.DeletedAt));
  out += "}";
  return out;
}

void AddField(Form& f, std::string_view name, std::string_view kind, std::string value) {
  std::string key = FieldKey(name);
  f.IDs[key] = key;
  f.Labels[key] = strutil::CamelToTitle(name);
  f.Kinds[key] = std::string(kind);
  f.Values[key] = std::move(value);
  f.Help[key] = "";
  // Moved last, since the maps above still need the key; a repeated name overwrites its map
  // entries but is listed twice here.
  f.Fields.push_back(std::move(key));
}

std::string LabelFromField(const Form& f, const std::string& key) {
  if (auto it = f.Labels.find(key); it != f.Labels.end()) return it->second;
  return strutil::TitleCase(key);
}

}  // namespace qm::form
