// Recreate: the instance operator puts a new org in a tombstone's place.
// The new org takes the tombstone's handle and, unless another range is
// given, its IPv4 range, and nothing else (new anchor, CA and /48; it waits
// for its first Owner). The guards run once in a check transaction and
// again inside the creation's handle claim, under the handle lock, so a
// change between the two is caught. Functions keep no state.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "core/org/orgs.h"

namespace korvel::core {

struct Core;

struct RecreateOrgReq {
  std::string Tombstone;             // the deleted org's id
  std::string Confirm;               // must equal its handle
  std::optional<IPPrefix> V4Prefix;  // absent: the tombstone's range, if it had one
  std::string DisplayName;
  std::string MigratedFrom;
  std::string Reason;  // required
  std::string Ticket;  // required
  std::string OperatorRequest;
  std::string Actor;
};

// The answer of a dry run.
struct RecreateCheck {
  std::string tombstone;
  std::string handle;
  std::string v4_prefix;  // masked to its length; empty without a range
  std::string state;      // "would recreate"
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"v4_prefix"};
  bool operator==(const RecreateCheck&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecreateCheck, (), (tombstone, handle, v4_prefix, state))

// The new org, or on a dry run (the store's dry-run mark) the check.
using Recreated = std::variant<OrgInfo, RecreateCheck>;

Result<Recreated> RecreateOrg(Core& c, const Context& ctx, const RecreateOrgReq& req);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::RecreateCheck);
