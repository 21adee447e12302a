// How an org's name is shown to people when it comes from the org's own
// trust document: the handle only when the registry's folded org confirms
// it (with its public name under the built-in org-zone domain), the display
// name only when it passes the display-name rule, marked when it is the
// org's own wording rather than the registry's. Without registry state the
// handle can never be confirmed. Pure; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/trust.h"
#include "registry/state.h"

namespace korvel::registry {

inline constexpr std::string_view kWarnDisplayNameRefused = "display-name-refused";
inline constexpr std::string_view kWarnHandleUnconfirmed = "handle-unconfirmed";

struct TrustNameView {
  std::string handle;  // only when the registry confirms it
  std::string fqdn;
  bool verified = false;
  std::string display_name;
  bool named_by_owner = false;
  std::vector<std::string> warnings;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"handle", "fqdn", "display_name",
                                                                  "named_by_owner", "warnings"};
  bool operator==(const TrustNameView&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustNameView, (),
                      (handle, fqdn, verified, display_name, named_by_owner, warnings))

// The view of a document met with no registry state (the client's case):
// the display name when it passes the rule for an unconfirmed handle, a
// "display-name-refused" warning when it doesn't, and "handle-unconfirmed"
// for any handle the document names.
TrustNameView TrustName(const protocol::TrustDoc& doc);

// The view of a document beside the org's folded state (none: as above).
TrustNameView TrustName(const OrgState* org, const protocol::TrustDoc& doc);

// True only when org is present, not broken, has the document's id and
// handle, and its owner key and the document's anchor both pass the key
// check and have the same algorithm and raw bytes.
bool handleConfirmed(const OrgState* org, const protocol::TrustDoc& doc);

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::registry::TrustNameView);
