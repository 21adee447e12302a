#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/tls_issuer.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_sets.h"
#include "core/core.h"
#include "core/docs/names.h"
#include "core/service/errors.h"
#include "protocol/tls.h"
#include "store/db/names.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Str;

namespace verbs_name {

// One record per TLS request: encoded once, not encoded, parsed and encoded
// again.
RunAnswer zoneRun(const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
  Result<ZoneInfo> z = zoneInfo(ctx, s, org);
  if (!z) return {.answer = nullptr, .err = Fail(z.error())};
  return encodedAnswer(*z);
}

}  // namespace verbs_name

Result<ZoneInfo> zoneInfo(const Context& ctx, Server& s, std::string_view org) {
  namespace db = store::db;
  ZoneInfo out;
  KORVEL_TRY(s.Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::Zone> zone = db::Do(ctx, tx, db::GetZone, std::string(org));
    if (!zone) {
      if (Is(zone.error(), store::kErrNoRows))
        return Fail(core::Refusef("the org has no zone yet (korvel org register)"));
      return Fail(zone.error());
    }
    out.zone = std::move(zone->zone);
    out.delegation_state = std::move(zone->delegation_state);
    out.acme_account = std::move(zone->acme_account_url);
    std::vector<db::TlsCsr> csrs = KORVEL_TRY(db::Do(ctx, tx, db::ListTLSCSRs, std::string(org)));
    std::vector<db::TlsBundle> bundles =
        KORVEL_TRY(db::Do(ctx, tx, db::LatestTLSBundles, std::string(org)));
    std::map<std::pair<std::string_view, std::string_view>, const db::TlsBundle*> newest;
    for (const db::TlsBundle& b : bundles) newest[{b.device_id, b.zone}] = &b;
    out.certs.reserve(csrs.size());
    for (const db::TlsCsr& r : csrs) {
      ZoneCert c{.device = r.device_id,
                 .zone = r.zone,
                 .names = {"*." + r.zone,
                           fmt::format("{}.tls.{}", protocol::TLSLabel(org, r.device_id, r.zone),
                                       r.zone)}};
      if (auto it = newest.find({r.device_id, r.zone}); it != newest.end()) {
        const db::TlsBundle& b = *it->second;
        c.fp = b.fp;
        c.not_after = b.not_after;
        c.order = b.order_url;
        c.pending = b.spki_sha256 != r.spki_sha256;
      }
      out.certs.push_back(std::move(c));
    }
    return Ok();
  }));
  return out;
}

std::vector<Verb> nameVerbs() {
  std::vector<Verb> out;
  const adminclient::Arg label =
      MakeArg("label", "string", true, "the label under <org>.<the org-zone domain>");
  Verb set = OrgVerb(
      "name", "set", "tech",
      "set a name: internal (own devices only, never published), gated (outside sees the splash) "
      "or public (the ULA, visible)",
      {label, MakeArg("target", "string", true, "device:<id> | nat:<id> | aaaa:<addr>"),
       MakeArg("state", "string", true, "internal | gated | public")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        auto r = core::SetName(*s.Core, ctx, org, Str(a, "label"), Str(a, "target"),
                               Str(a, "state"), Actor(p));
        if (!r) return RunAnswer{.answer = nullptr, .err = Fail(r.error())};
        return RunAnswer{.answer = toJSON(r->answer), .err = r->err};
      });
  set.write = true;
  set.batch = true;
  out.push_back(std::move(set));

  out.push_back(
      OrgVerb("name", "list", "viewer", "the org's names and their publish state", {},
              [](const Context& ctx, Server& s, Principal, const Args&, const std::string& org) {
                return answer(core::ListNames(*s.Core, ctx, org));
              }));

  Verb remove = OrgVerb(
      "name", "remove", "tech", "remove a name (withdrawn from Korvel DNS if it was published)",
      {MakeArg("label", "string", true, "the name's label, as name list shows it")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        return ok(core::RemoveName(*s.Core, ctx, org, Str(a, "label"), Actor(p)));
      });
  remove.write = true;
  remove.batch = true;
  out.push_back(std::move(remove));

  out.push_back(OrgVerb("zone", "show", "viewer",
                        "the org's zone: delegation, ACME account, each device's cert", {},
                        verbs_name::zoneRun));
  out.push_back(OrgVerb("zone", "tls status", "viewer",
                        "each TLS-serving device's cert: names, fingerprint, expiry, whether its "
                        "key's CSR is pending",
                        {}, verbs_name::zoneRun));

  Verb renew = OrgVerb(
      "zone", "tls renew", "tech",
      "order each TLS-serving device's cert now (or one device's): ACME DNS-01 through Korvel "
      "DNS, for the key the device made",
      {MakeArg("device", "string", false, "only this device"),
       MakeArg("if_due", "bool", false, "only what's due: new keys and ARI's renewal window")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const std::string& org) {
        if (!s.TLS)
          return RunAnswer{.answer = nullptr,
                           .err = Fail(core::Refusef("ACME isn't configured on this instance"))};
        core::Answered<TLSResult> r = s.TLS->ReconcileOrg(
            ctx, org, Str(a, "device"), !adminclient::Bool(a, "if_due"), true, Actor(p));
        return RunAnswer{.answer = toJSON(r.answer), .err = r.err};
      });
  renew.write = true;
  renew.step_up_exempt = "re-issues certificates that exist";
  out.push_back(std::move(renew));
  return out;
}

}  // namespace korvel::adminapi
