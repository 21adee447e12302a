// Feeds outside bytes to the reader of the predecessor read file (the org
// stand-up's --from). A file that reads encodes, as its parsed record, to a
// file that reads again to the same encoding. Its accessors keep their
// word: every device's address is taken by it, the migrating devices are
// the active and dormant ones in file order, a device's tags are its cert
// groups without the three role groups; the reach map lists exactly the
// migrating devices; and the infrastructure parity against an org that has
// nothing yet is clean only when the file lists no site.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "harness.h"
#include "v0read/diff.h"
#include "v0read/parity.h"
#include "v0read/read.h"

KORVEL_FUZZ_TARGET(v0read) {
  using namespace korvel;
  using namespace korvel::v0read;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<Read> r = Parse(in);
  if (!r) return 0;
  fuzz::Reached("v0 read accepted");

  const std::string once = json::Marshal(*r);
  Result<Read> back = Parse(once);
  if (!back || json::Marshal(*back) != once) __builtin_trap();
  fuzz::Reached("v0 read round trip");

  size_t migrating = 0;
  std::vector<Device> moving = r->Migrating();
  for (const Device& d : r->devices) {
    if (r->Taken(d.addr).empty()) __builtin_trap();
    if (d.status == "active" || d.status == "dormant") {
      if (migrating >= moving.size() || moving[migrating].v4 != d.v4) __builtin_trap();
      ++migrating;
    }
    const RoleGroups& g = r->org.groups;
    for (const std::string& t : r->Tags(d))
      if (t == g.client || t == g.techs || t == g.external ||
          std::find(d.cert_groups.begin(), d.cert_groups.end(), t) == d.cert_groups.end())
        __builtin_trap();
  }
  if (migrating != moving.size()) __builtin_trap();

  if (Result<ReachMap> reach = r->Reach()) {
    if (reach->devices.size() != moving.size()) __builtin_trap();
    for (const Device& d : moving)
      if (!reach->devices.contains(d.v4)) __builtin_trap();
    fuzz::Reached("v0 read reach map");
  }
  const struct InfraParity parity = r->InfraParity(InfraState{});
  if (parity.clean && !r->Infra().sites.empty()) __builtin_trap();
  fuzz::Reached("v0 read parity");
  return 0;
}
