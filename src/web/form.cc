/*
 * Splits a form body at "&" and "=", decodes keys and values, and looks up single fields.
 */
#include "web/form.h"

#include "core/text.h"

namespace qm::web {

FormValues ParseForm(std::string_view body) {
  FormValues out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (part.empty()) continue;
    // The split comes before decoding, so an encoded "%3D" stays part of its key or value. A part
    // without "=" becomes a key with an empty value.
    size_t eq = part.find('=');
    std::string key = text::QueryUnescape(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : text::QueryUnescape(part.substr(eq + 1));
    // Repeated keys keep their values in body order; FormValue returns the first.
    out[key].push_back(std::move(value));
  }
  return out;
}

std::string FormValue(const FormValues& form, const std::string& key) {
  auto it = form.find(key);
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace qm::web
