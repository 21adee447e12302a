// The read side of an org: its view (OrgInfo), the list of every org of the
// instance and the lookup by handle (the overview of what waits for the
// caller is the fleet's: core/fleet/overview.h); and the rename request, which travels in the next
// trust document. Functions keep no state; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/approval_state.h"
#include "base/ca_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/org_status.h"
#include "core/core.h"
#include "core/org/trust.h"

namespace korvel::core {

struct CAInfo {
  std::string id;
  std::string ca_sha;
  CaState state{};
  bool operator==(const CAInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(CAInfo, (), (id, ca_sha, state))

struct ApprovalRef {
  std::string id;
  ApprovalState state{};
  bool operator==(const ApprovalRef&) const = default;
};
BOOST_DESCRIBE_STRUCT(ApprovalRef, (), (id, state))

struct OrgInfo {
  std::string id;
  std::string handle;
  std::string display_name;
  OrgStatus status{};
  IPPrefix v6_prefix;
  std::optional<IPPrefix> v4_prefix;
  std::optional<IPPrefix> v4_staged;  // only while the org keeps no range
  std::optional<ApprovalRef> v4_approval;
  std::string anchor_kid;
  int64_t trust_epoch = 0;
  std::vector<CAInfo> cas;
  std::string ring;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"v4_prefix", "v4_staged",
                                                                  "v4_approval"};
  bool operator==(const OrgInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgInfo, (),
                      (id, handle, display_name, status, v6_prefix, v4_prefix, v4_staged,
                       v4_approval, anchor_kid, trust_epoch, cas, ring))

// The org of a request's text. A text not of the org form is the store's
// refusal of it (store::kErrNoOrg), the answer such a request got when its
// text went to the store as it was.
Result<OrgID> storeOrg(std::string_view text);
// The same for an org that may be none: none is refused as an empty id is.
template <class Maybe>
requires std::same_as<Maybe, std::optional<OrgID>> Result<OrgID> storeOrg(const Maybe& org) {
  return org ? Result<OrgID>(*org) : storeOrg(std::string_view());
}

// The org's view; kErrNotFound when its row doesn't exist.
Result<OrgInfo> ShowOrg(Core& c, const Context& ctx, const OrgID& org);
// Every org of the instance (deleted ones included), by handle then id; an
// org whose view fails is left out.
Result<std::vector<OrgInfo>> ListOrgs(Core& c, const Context& ctx);
// The id of the org holding the handle, or kErrNotFound.
Result<std::string> OrgByHandle(Core& c, const Context& ctx, std::string_view handle);
// Files the next trust document with the new display name for the Owners'
// approval; the org row keeps its name until that document is finished.
Result<PendingAnchor> RenameOrg(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view display_name, std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgInfo);
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::OrgInfo);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::OrgInfo>);
