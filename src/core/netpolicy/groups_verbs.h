// The admin verbs that write the org's tag list: group create, group
// describe and group set ("Techs may apply"), the guard that keeps a tag a
// live grant or an egress scope uses away from Techs, and the write of the
// older org setting tech_mintable, turned into the same switches.
//
// Each verb is one org transaction (the predecessor guard, the write, the
// audit line; no generation bump: a tag row never reaches a machine).
// Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The answer of the three verbs: the row as read back after the write.
struct GroupWrite {
  store::db::Group group;
  std::vector<std::string> warnings;

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"warnings"};
};
BOOST_DESCRIBE_STRUCT(GroupWrite, (), (group, warnings))

// The one warning, for the tag named external.
inline constexpr std::string_view kExternalTagWarning =
    "a join code carrying the tag external enrols on the external path, with a cert of up to a "
    "year";

// Lists a new tag. Refused: a name breaking the naming rule, a built-in
// name, a description over 200 bytes, a name that reads the same as a
// listed one, one letter from a listed one without confirm, the cap, and
// techs for a tag a grant or egress scope uses. A name already listed is
// "conflict: the tag <name> is already on the list".
Result<GroupWrite> CreateGroup(Core& c, const Context& ctx, const OrgID& org_id,
                               std::string_view name, std::string_view description, bool techs,
                               bool confirm, std::string_view actor);

// Sets a listed tag's description (empty clears it).
Result<GroupWrite> DescribeGroup(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view name, std::string_view description,
                                 std::string_view actor);

// Switches "Techs may apply" on or off (on is refused while a live grant or
// an egress scope uses the tag), then re-syncs tech_mintable.
Result<GroupWrite> SetGroupTechs(Core& c, const Context& ctx, const OrgID& org_id,
                                 std::string_view name, bool techs, std::string_view actor);

// The refusal that keeps the tag from Techs as of now, or ok.
Status techsBlocked(const Context& ctx, store::Tx& tx, std::string_view name, Time now);

// Applies a write of the org setting tech_mintable (a JSON list of names;
// null is the empty list): every listed row's switch is set to whether it is
// named, then the canonical list is stored. Org set's step for the key
// (core/orgops/org_set.h).
Status applyTechMintable(const Context& ctx, store::Tx& tx, std::string_view value, Time now);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::GroupWrite);
