#pragma once
// Rendering a form description (form/form.h) as one piece of HTML that a page inserts as
// trusted markup ({{FORM:none}}).
//
// Output, one element per line:
//   <form method="…" action="…" class="…">
//   … one block per field key in Fields, by its kind:
//     "string"   label, text input holding Values[key], help text
//     "password" the same with a password input that never holds the value
//     "select"   label, select with Options[key] (the one equal to Values[key] selected)
//     "bool"     a switch: checkbox (ticked when Values[key] is exactly "true") and label
//     "textarea" label (the key in title case), text area with id IDs[key], help text
//     other kinds render nothing
//   <button type="submit" …>SubmitLabel</button>
//   </form>
// Every inserted text is HTML-escaped; the action additionally passes FilterURL, so a
// "javascript:" target becomes "#". Missing map entries count as empty texts.
//
// Pure; thread-safe.
#include <string>

#include "form/form.h"

namespace qm::form {

std::string HTML(const Form& f);

}  // namespace qm::form
