// A typed id of base/ids.h as a statement parameter: sent as its text, so
// that a caller holding the id hands it to the statement as it is, and no
// caller turns it back into text on the way. Every id is a parameter type
// wherever this header is included.
//
// An id as a caller named it (a request's text, a test's seed) is sent as
// that text: ids::Named, which a typed id converts to.
//
// An id that may be none is sent as NULL (std::optional<Id>, as any
// optional) or, where the column or the comparison holds '' for none,
// as EmptyIfNone<Id>: that reading is said here once, not at every call.
#pragma once

#include <optional>
#include <string_view>

#include "base/ids.h"
#include "store/value.h"

namespace korvel::store {

// Read, a stored id must be of its form: a row holding another text is a
// fault in what was stored, reported where the row is scanned.
template <bool (*Form)(std::string_view)>
struct PgCodec<ids::ID<Form>> {
  static void Encode(const ids::ID<Form>& v, Param& p) { p.SetText(v.Text()); }
  static Status Decode(const Field& f, ids::ID<Form>* out) {
    std::string text;
    KORVEL_TRY(PgCodec<std::string>::Decode(f, &text));
    *out = KORVEL_TRY(ids::Known<ids::ID<Form>>("a stored id", text));
    return Ok();
  }
};

// An id that may be none, sent as its text or '' for none (never NULL).
template <class Id>
class EmptyIfNone {
 public:
  EmptyIfNone() = default;
  EmptyIfNone(const Id& id) : id_(id) {}                 // NOLINT(google-explicit-constructor)
  EmptyIfNone(const std::optional<Id>& id) : id_(id) {}  // NOLINT(google-explicit-constructor)
  std::string_view Text() const { return id_ ? std::string_view(id_->Text()) : std::string_view(); }
  const std::optional<Id>& ID() const { return id_; }
  friend bool operator==(const EmptyIfNone&, const EmptyIfNone&) = default;

 private:
  std::optional<Id> id_;
};

// Read, '' is none and any other text must be of the id's form.
template <class Id>
struct PgCodec<EmptyIfNone<Id>> {
  static void Encode(const EmptyIfNone<Id>& v, Param& p) { p.SetText(v.Text()); }
  static Status Decode(const Field& f, EmptyIfNone<Id>* out) {
    std::string text;
    KORVEL_TRY(PgCodec<std::string>::Decode(f, &text));
    *out = KORVEL_TRY(ids::KnownOrNone<Id>("a stored id", text));
    return Ok();
  }
};

// An id as a caller or a row names it (ids::Named): sent as its text, so a
// lookup by a text of no id's form matches no row as before; read as the
// stored text, with the id where the text is of its form.
template <class Id>
struct PgCodec<ids::Named<Id>> {
  static void Encode(const ids::Named<Id>& v, Param& p) { p.SetText(v.Text()); }
  static Status Decode(const Field& f, ids::Named<Id>* out) {
    std::string text;
    KORVEL_TRY(PgCodec<std::string>::Decode(f, &text));
    *out = ids::Named<Id>(text);
    return Ok();
  }
};

}  // namespace korvel::store
