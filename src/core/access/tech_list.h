// An org's tech devices as tech list shows them: its technicians' devices,
// the mints, the outside tech devices it holds, the blocks, and the home
// org of each person whose home is elsewhere. Reads only.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/service/errors.h"
#include "store/db/models_access.h"

namespace korvel::core {

struct Core;

struct TechList {
  std::vector<store::db::TechDevice> devices;
  std::vector<store::db::TechMint> mints;
  std::vector<store::db::OutsideTechDevice> outside;
  std::vector<store::db::TechDeviceBlock> blocked;
  std::map<std::string, std::string> home_orgs;  // user id -> home org name
};
BOOST_DESCRIBE_STRUCT(TechList, (), (devices, mints, outside, blocked, home_orgs))

// The org's four lists from one org transaction; a failed read is the
// error. The home orgs are named afterwards: when that fails, the lists
// are answered with that error beside them.
Result<Answered<TechList>> ListTech(Core& c, const Context& ctx, const OrgID& org);

// User id -> the name (handle, else display name) of that person's home
// org, for the listed people whose home is set and isn't org; a home with
// neither name is left out. Each home's names are asked once; an empty list
// reads nothing.
Result<std::map<std::string, std::string>> techHomeOrgs(Core& c, const Context& ctx,
                                                        const OrgID& org,
                                                        const std::vector<std::string>& users);

}  // namespace korvel::core
