// Typed identities: an org, a device, a person and a key id, each a text
// checked against its form once, at Parse, and carried as its own type from
// there, so that a function taking several ids cannot be handed them in the
// wrong order and no caller checks a form again. Values; safe from any
// thread.
#pragma once

#include <fmt/core.h>

#include <compare>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace korvel {

namespace ids {
// The forms; each is a whole-text match.
bool OrgForm(std::string_view s);     // ^org_[0-9A-Za-z_]{1,64}$
bool DeviceForm(std::string_view s);  // ^dev_[0-9A-Z]{26}$
bool PersonForm(std::string_view s);  // ^usr_[0-9A-Z]{26}$
bool KeyForm(std::string_view s);     // ^k[a-z2-7]{26}$

template <bool (*Form)(std::string_view)>
class ID {
 public:
  // The empty id, of no form: what a record holds before it is filled or
  // scanned (a stored row's id is read through the form check). Parse and
  // Known never make it.
  ID() = default;
  // None when s is not of the form.
  static std::optional<ID> Parse(std::string_view s) {
    if (!Form(s)) return std::nullopt;
    return ID(std::string(s));
  }
  const std::string& Text() const { return text_; }
  operator std::string_view() const { return text_; }
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  explicit ID(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// For a text the system made or checked before (a row's id, a verified
// request's key): the id, or, where the text isn't of its form after all,
// the error that names it (a fault in what was stored, never a refusal).
Error NotOfForm(std::string_view what, std::string_view s);
template <class Id>
Result<Id> Known(std::string_view what, std::string_view s) {
  std::optional<Id> id = Id::Parse(s);
  if (!id) return std::unexpected(NotOfForm(what, s));
  return std::move(*id);
}
// The same for an id that may be none: none is the error naming "".
template <class Id, class Maybe>
requires std::same_as<Maybe, std::optional<Id>> Result<Id> Known(std::string_view what,
                                                                 const Maybe& id) {
  if (!id) return std::unexpected(NotOfForm(what, ""));
  return *id;
}
// The same where "" means none.
template <class Id>
Result<std::optional<Id>> KnownOrNone(std::string_view what, std::string_view s) {
  if (s.empty()) return std::optional<Id>();
  Id id = KORVEL_TRY(Known<Id>(what, s));
  return std::optional<Id>(std::move(id));
}

// The text of an id that may be none, empty for none, for a text taken
// once where many uses need it. (A statement takes the id itself, with
// store::EmptyIfNone where its column holds ''; a record holds it,
// base/ids_json.h; a message formats it, as ids format themselves below.)
template <bool (*Form)(std::string_view)>
std::string_view OrEmpty(const std::optional<ID<Form>>& id) {
  return id ? std::string_view(*id) : std::string_view();
}
// Whether a text (a row's, a request's) is the id's, "" standing for none.
template <bool (*Form)(std::string_view)>
bool TextIs(std::string_view text, const std::optional<ID<Form>>& id) {
  return id ? text == id->Text() : text.empty();
}
// An id as a caller named it: a request's field, an operator's argument, a
// peer's word, an org's handle where one may stand for the org. Keeps the
// text as given, and the id when the text is of the id's form, for the
// checks that answer a text before (or instead of) using it as an id: a
// handle looked up, a refusal, a signed statement or an audit line that
// repeats the text. Empty text is none named. An id names itself.
template <class Id>
class Named {
 public:
  Named() = default;
  explicit Named(std::string_view text) : text_(text), id_(Id::Parse(text)) {}
  Named(const Id& id) : text_(id.Text()), id_(id) {}  // NOLINT(google-explicit-constructor)
  // None names nothing (an empty text).
  Named(const std::optional<Id>& id)  // NOLINT(google-explicit-constructor)
      : text_(id ? id->Text() : std::string()), id_(id) {}

  const std::string& Text() const { return text_; }
  operator std::string_view() const { return text_; }
  // None when the text isn't of the id's form (a handle, a malformed text).
  const std::optional<Id>& ID() const { return id_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const Named&, const Named&) = default;

 private:
  std::string text_;
  std::optional<Id> id_;
};
}  // namespace ids

// An org id as the store accepts it.
using OrgID = ids::ID<ids::OrgForm>;
// A device id: "dev_" and 26 upper-case base32 characters (NewID makes them).
using DeviceID = ids::ID<ids::DeviceForm>;
// A person's id: "usr_" and 26 upper-case base32 characters (NewID makes them).
using PersonID = ids::ID<ids::PersonForm>;
// A key id: "k" and the first 26 lower-case base32 characters of the key's
// digest.
using KeyID = ids::ID<ids::KeyForm>;

// An org as a caller named it: an id, a handle or a text of neither form.
using NamedOrg = ids::Named<OrgID>;
// A device as a caller named it: an id, or a text of no id's form that a
// lookup answers as a device it doesn't hold.
using NamedDevice = ids::Named<DeviceID>;
// A person as a row or a document names them: an id, or a text of no id's
// form that still stands for someone in a label.
using NamedPerson = ids::Named<PersonID>;
// A key as a caller or another org named it: an id, or a text of no key id's
// form that no key row answers.
using NamedKey = ids::Named<KeyID>;

}  // namespace korvel

// An id that may be none in fmt's texts: its text, or "" for none, the
// reading every message of an ask whose ids may be none gives it. (An id
// itself formats as its text through its string_view.) Declared beside the
// ids, so that every unit that formats one sees it.
template <bool (*Form)(std::string_view)>
struct fmt::formatter<std::optional<korvel::ids::ID<Form>>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const std::optional<korvel::ids::ID<Form>>& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id ? std::string_view(id->Text()) : "", ctx);
  }
};
