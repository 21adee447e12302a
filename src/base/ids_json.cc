/*
 * Converts between JSON values and the text of a typed id: null is read as the empty text, which
 * JsonRead takes as none, and refusals wrap the form's error.
 */
#include "base/ids_json.h"

#include "base/gotext.h"
#include "base/json.h"

namespace korvel::ids::json_detail {

void WriteText(json::Writer& w, std::string_view text) { w.String(text); }

Result<std::string_view> TextOf(const boost::json::value& v, const Error& what) {
  if (v.is_null()) return std::string_view();
  if (!v.is_string()) return Fail(Error::Wrap(what, "not a JSON string"));
  return std::string_view(v.get_string());
}

Error NotOfForm(const Error& what, std::string_view text) { return Error::Wrap(what, Quote(text)); }

}  // namespace korvel::ids::json_detail
