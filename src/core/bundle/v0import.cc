#include "core/bundle/v0import.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <vector>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/bundle/importing.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "registry/rules.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct ImportV0Detail {
  std::string handle;
  std::string v6;
  std::string v4;
};
BOOST_DESCRIBE_STRUCT(ImportV0Detail, (), (handle, v6, v4))

// The creation settings without tech_mintable, the request's over them,
// then v0_slug; key to JSON text.
std::map<std::string, std::string> ImportedSettings(const ImportedOrgReq& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : CreationSettings())
    if (k != "tech_mintable") out[k] = v;
  for (const auto& [k, v] : req.Settings) out[k] = json::Marshal(v);
  out["v0_slug"] = json::Marshal(req.Slug);
  return out;
}

}  // namespace

Result<ImportedOrg> CreateImportedOrg(Core& c, const Context& ctx, const ImportedOrgReq& req) {
  // 1-3 write nothing.
  if (!registry::ValidHandle(req.Handle) || registry::ReservedHandle(req.Handle))
    return Fail(Refusef("invalid or reserved handle {}", Quote(req.Handle)));
  // Whichever org holds the handle is the answer, a tombstone included. A
  // lookup that fails otherwise goes on: the handle claim decides.
  if (Result<std::string> held = OrgByHandle(c, ctx, req.Handle); held)
    return ImportedOrg{.id = *held, .created = false};
  if (auto pin = req.Settings.find("site_node_image"); pin != req.Settings.end())
    KORVEL_TRY(siteNodePinOnImport(c, ctx, json::Marshal(pin->second)));
  // 4-5: the id and the handle claim, committed on its own.
  const std::string id = NewID("org");
  Status claimed = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    return db::InsertOrgHandle(ctx, tx, {.org_id = NamedOrg(id), .handle = req.Handle});
  });
  if (!claimed)
    return Fail(Error::Wrap(
        kErrConflict, fmt::format("handle {}: {}", Quote(req.Handle), claimed.error().text())));
  auto giveBack = [&](const Error& err) {
    return Fail(releaseAfterFailedInsert(c, ctx, id, req.Handle, err));
  };
  // 6-8: the names and ranges as given; only the NAT region is kept clear.
  const std::string display = req.DisplayName.empty() ? req.Handle : req.DisplayName;
  std::optional<IPPrefix> v4;
  if (req.V4Prefix.valid()) v4 = req.V4Prefix.Masked();
  IPPrefix v6;
  const bool random = !req.V6Prefix;
  if (req.V6Prefix) {
    v6 = req.V6Prefix->Masked();
    if (v6.Overlaps(NATRegion()))
      return giveBack(
          Refusef("the org prefix {} is in the NAT region {}", v6.String(), NATRegion().String()));
  } else {
    Result<IPPrefix> drawn = drawLocalPrefix();
    if (!drawn) return giveBack(drawn.error());
    v6 = *drawn;
  }
  // 9: the org and everything born with it, in one org transaction a try.
  const std::map<std::string, std::string> settings = ImportedSettings(req);
  Context founding = store::Founding(ctx, id);
  Status inserted = withFreePrefix(&v6, random, [&]() -> Status {
    return c.DB->InOrg(founding, id, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::InsertOrg(founding, tx,
                               {.id = id,
                                .handle = req.Handle,
                                .display_name = display,
                                .v6_prefix = v6,
                                .v4_prefix = v4,
                                .render_profile = "v0compat"}));
      KORVEL_TRY(db::InitGeneration(founding, tx, id));
      for (const auto& [k, v] : settings)
        KORVEL_TRY(db::SetOrgSetting(founding, tx, {.org_id = tx.Org(), .key = k, .value = {v}}));
      uint16_t subnet = 0;
      for (std::string_view purpose : {"infra", "devices", "tech"})
        KORVEL_TRY(db::InsertPrefix(
            founding, tx,
            {.org_id = tx.Org(), .prefix = Subnet(v6, subnet++), .purpose = std::string(purpose)}));
      KORVEL_TRY(seedZones(founding, tx, KORVEL_TRY(ids::Known<OrgID>("org id", id)), true));
      Audit(founding, tx, req.Actor, "org.import-v0", id,
            ImportV0Detail{
                .handle = req.Handle, .v6 = v6.String(), .v4 = v4 ? v4->String() : std::string()});
      return Ok();
    });
  });
  // 10.
  if (!inserted) return giveBack(inserted.error());
  return ImportedOrg{.id = id, .created = true};
}

}  // namespace korvel::core
