// The JSON form of a typed id (base/ids.h) in a record: a wire record holds
// an id that may be absent as an optional id (one that must be there, below,
// as the id itself), and its reader checks the
// form once, where the request is read. Written, an id is its text and none
// is "" (the bytes a text member wrote). Read, null and "" are none, a text
// of the id's form is the id, and any other value is refused: a wrapping
// error whose identity is the id's (kErrOrgIDForm for an org id, and so on)
// and whose text names the text as given. Found by argument-dependent
// lookup; a header whose records hold an optional id includes this one.
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel {

namespace json {
class Writer;
}  // namespace json

namespace ids {

// The identity of a read id not of its form, one per form.
inline const Error kErrOrgIDForm = NewError("an org id isn't of its form");
inline const Error kErrDeviceIDForm = NewError("a device id isn't of its form");
inline const Error kErrPersonIDForm = NewError("a person's id isn't of its form");
inline const Error kErrKeyIDForm = NewError("a key id isn't of its form");

namespace json_detail {
template <bool (*Form)(std::string_view)>
const Error& FormError();
template <>
inline const Error& FormError<OrgForm>() {
  return kErrOrgIDForm;
}
template <>
inline const Error& FormError<DeviceForm>() {
  return kErrDeviceIDForm;
}
template <>
inline const Error& FormError<PersonForm>() {
  return kErrPersonIDForm;
}
template <>
inline const Error& FormError<KeyForm>() {
  return kErrKeyIDForm;
}

void WriteText(json::Writer& w, std::string_view text);
// The text of a JSON string, or none for null; what of another kind.
Result<std::string_view> TextOf(const boost::json::value& v, const Error& what);
// what wrapped with the quoted text, "<what's text>: <%q text>".
Error NotOfForm(const Error& what, std::string_view text);
}  // namespace json_detail

template <bool (*Form)(std::string_view)>
void JsonWrite(json::Writer& w, const std::optional<ID<Form>>& id) {
  json_detail::WriteText(w, OrEmpty(id));
}

template <bool (*Form)(std::string_view)>
Status JsonRead(const boost::json::value& v, std::optional<ID<Form>>& out) {
  const Error& what = json_detail::FormError<Form>();
  std::string_view text = KORVEL_TRY(json_detail::TextOf(v, what));
  if (text.empty()) {
    out.reset();
    return Ok();
  }
  out = ID<Form>::Parse(text);
  if (!out) return Fail(json_detail::NotOfForm(what, text));
  return Ok();
}

// An id that must be there: written as its text; read, "" and any text not
// of the form are refused alike. (An absent or null member is never read,
// as for any field but an optional: the record keeps the empty id it was
// made with.)
template <bool (*Form)(std::string_view)>
void JsonWrite(json::Writer& w, const ID<Form>& id) {
  json_detail::WriteText(w, id.Text());
}

template <bool (*Form)(std::string_view)>
Status JsonRead(const boost::json::value& v, ID<Form>& out) {
  std::optional<ID<Form>> id;
  KORVEL_TRY(JsonRead(v, id));
  if (!id) return Fail(json_detail::NotOfForm(json_detail::FormError<Form>(), ""));
  out = std::move(*id);
  return Ok();
}

}  // namespace ids
}  // namespace korvel

// An org id that may be none as a whole value (an argument filled in from
// the caller's org), compiled once in base/json_codecs.cc.
KORVEL_JSON_EXTERN(Marshal, std::optional<korvel::OrgID>);
