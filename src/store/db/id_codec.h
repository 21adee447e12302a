// A typed id of base/ids.h as a statement parameter: sent as its text, so
// that a caller holding the id hands it to the statement as it is, and no
// caller turns it back into text on the way. Every id is a parameter type
// wherever this header is included.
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

template <bool (*Form)(std::string_view)>
struct PgCodec<ids::ID<Form>> {
  static void Encode(const ids::ID<Form>& v, Param& p) { p.SetText(v.Text()); }
};

// An id that may be none, sent as its text or '' for none (never NULL).
template <class Id>
class EmptyIfNone {
 public:
  EmptyIfNone() = default;
  EmptyIfNone(const Id& id) : id_(id) {}                 // NOLINT(google-explicit-constructor)
  EmptyIfNone(const std::optional<Id>& id) : id_(id) {}  // NOLINT(google-explicit-constructor)
  std::string_view Text() const { return id_ ? std::string_view(id_->Text()) : std::string_view(); }

 private:
  std::optional<Id> id_;
};

template <class Id>
struct PgCodec<EmptyIfNone<Id>> {
  static void Encode(const EmptyIfNone<Id>& v, Param& p) { p.SetText(v.Text()); }
};

}  // namespace korvel::store
