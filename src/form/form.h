#pragma once
// The form builder: a description of a record's form, generated from the record's declared
// fields (record::Schema), adjusted by the handler, rendered by HTML() (form/html.h) and read
// back into a record by ToModel().
//
// A field key is the field's name in lower case ("SlackWebhook" → "slackwebhook"); it is the
// name under which the browser posts the field. Records that embed the standard header
// (`record::Header Model`) yield the keys model, id, createdat, updatedat and deletedat
// before their own fields.
//
// All functions are pure and thread-safe; a Form is a plain value.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/sqlite.h"

namespace qm::form {

// The kinds HTML() renders. Every other kind (the type text of a numeric, time or nested
// record field, see record::KindName and kHeaderKind) renders nothing.
inline constexpr std::string_view kString = "string";
inline constexpr std::string_view kPassword = "password";
inline constexpr std::string_view kSelect = "select";
inline constexpr std::string_view kBool = "bool";
inline constexpr std::string_view kTextarea = "textarea";

// The type text recorded for the embedded standard header (key "model").
inline constexpr std::string_view kHeaderKind = "record.Header";

// One form description. Maps are keyed by field key.
struct Form {
  std::string Class;                          // the form element's class attribute
  std::map<std::string, std::string> Kinds;   // how each field is rendered
  std::map<std::string, std::string> Values;  // the value shown
  std::vector<std::string> Fields;            // field keys in rendering order
  std::map<std::string, std::string> IDs;     // element ids (used by text areas)
  std::string Method = "POST";
  std::string Action;                       // the form's target path
  std::map<std::string, std::string> Help;  // small text under a field
  // Choices of a select field: option value → option text.
  std::map<std::string, std::map<std::string, std::string>> Options;
  std::string SubmitLabel = "Submit";
  std::map<std::string, std::string> Labels;  // the label shown
};

// Posted form values keyed by field key (the same type as web::FormValues, which
// web::ParseForm returns).
using PostedValues = std::map<std::string, std::vector<std::string>>;

// The key of a field name: its lower case ("TelegramChatID" → "telegramchatid").
std::string FieldKey(std::string_view name);

// A stored value as the form shows it: text as it is, booleans "true"/"false", numbers in
// decimal (unsigned fields as unsigned), times in the stored text form, an absent (NULL)
// value as the empty text.
std::string ValueText(record::Kind kind, const sql::Value& v);

// The default text form of the standard header: "{ID CreatedAt UpdatedAt}", with the
// removal time as a fourth word when it is set.
std::string HeaderText(const record::Header& h);

// Appends one field to the description with the defaults New() gives: key, id, label
// (strutil::CamelToTitle of the name), kind, value, empty help text.
void AddField(Form& f, std::string_view name, std::string_view kind, std::string value);

// Labels[key] when present, otherwise the key in title case ("slack webhook" → "Slack
// Webhook").
std::string LabelFromField(const Form& f, const std::string& key);

// Describes every field of `r` in declaration order (header fields first, preceded by the
// key "model" for the header itself). Method "POST", SubmitLabel "Submit", Class, Action and
// Options empty, Help empty text for every field.
template <typename R>
Form New(const R& r) {
  Form f;
  const auto& schema = R::Schema();
  if constexpr (requires { r.Model; }) {
    if (schema.table.header) AddField(f, "Model", kHeaderKind, HeaderText(r.Model));
  }
  for (const auto& field : schema.fields) {
    AddField(f, field.def.field, record::KindName(field.def.kind),
             ValueText(field.def.kind, field.get(r)));
  }
  return f;
}

// Copies posted values into `out`: every text field of the record whose key was posted is
// set to the first posted value (the empty text when the key came without a value). Fields
// of other kinds (booleans, numbers, times) are left unchanged; handlers read them
// themselves (an unticked checkbox is not posted at all, a ticked one posts "on"). Keys that
// match no text field are ignored. Never fails.
template <typename R>
void ToModel(const PostedValues& posted, R& out) {
  for (const auto& field : R::Schema().fields) {
    if (field.def.kind != record::Kind::kText || !field.set) continue;
    auto it = posted.find(FieldKey(field.def.field));
    if (it == posted.end()) continue;
    field.set(out, sql::Value(it->second.empty() ? std::string() : it->second.front()));
  }
}

}  // namespace qm::form
