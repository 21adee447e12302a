/*
 * Builds the verb rows for an org's names and its DNS zone, together with the handlers they run. A
 * handler unpacks its arguments, calls core or the server's TLS issuer, and packs the result into
 * a RunAnswer. Both zone read rows share zoneRun, so they differ only in their help text. Rows
 * that change something get their write flag after OrgVerb returns and before they are moved into
 * the table.
 */
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/tls_issuer.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_sets.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/docs/names.h"
#include "core/docs/org_zone.h"
#include "core/service/errors.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Str;

namespace verbs_name {

// One record per TLS request: encoded once, not encoded, parsed and encoded
// again.
RunAnswer zoneRun(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<core::OrgZone> z = core::ReadOrgZone(s.core(), ctx, org);
  // A failed read answers with a null value beside the error.
  if (!z) return {.answer = nullptr, .err = Fail(z.error())};
  return encodedAnswer(*z);
}

}  // namespace verbs_name

std::vector<Verb> nameVerbs() {
  std::vector<Verb> out;
  const adminclient::Arg label =
      MakeArg("label", "string", true, "the label under <org>.<the org-zone domain>");
  Verb set = OrgVerb(
      "name", "set", VerbRole::kTech,
      "set a name: internal (own devices only, never published), gated (outside sees the splash) "
      "or public (the ULA, visible)",
      {label, MakeArg("target", "string", true, "device:<id> | nat:<id> | aaaa:<addr>"),
       MakeArg("state", "string", true, "internal | gated | public")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        auto r = core::SetName(
            s.core(), ctx, org,
            {.label = Str(a, "label"), .target = Str(a, "target"), .state = Str(a, "state")},
            Actor(p));
        // There are two layers of error here. A failed r has no answer to show, while a successful
        // r can still carry an err next to its answer, and both are passed on.
        if (!r) return RunAnswer{.answer = nullptr, .err = Fail(r.error())};
        return RunAnswer{.answer = toJSON(r->answer), .err = r->err};
      });
  // The flags must be set before the move below, which leaves set in a moved-from state.
  set.write = true;
  set.batch = true;
  out.push_back(std::move(set));

  out.push_back(
      OrgVerb("name", "list", VerbRole::kViewer, "the org's names and their publish state", {},
              [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
                return answer(core::ListNames(s.core(), ctx, org));
              }));

  Verb remove =
      OrgVerb("name", "remove", VerbRole::kTech,
              "remove a name (withdrawn from Korvel DNS if it was published)",
              {MakeArg("label", "string", true, "the name's label, as name list shows it")},
              [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                return ok(core::RemoveName(s.core(), ctx, org, Str(a, "label"), Actor(p)));
              });
  remove.write = true;
  remove.batch = true;
  out.push_back(std::move(remove));

  out.push_back(OrgVerb("zone", "show", VerbRole::kViewer,
                        "the org's zone: delegation, ACME account, each device's cert", {},
                        verbs_name::zoneRun));
  out.push_back(OrgVerb("zone", "tls status", VerbRole::kViewer,
                        "each TLS-serving device's cert: names, fingerprint, expiry, whether its "
                        "key's CSR is pending",
                        {}, verbs_name::zoneRun));

  Verb renew = OrgVerb(
      "zone", "tls renew", VerbRole::kTech,
      "order each TLS-serving device's cert now (or one device's): ACME DNS-01 through Korvel "
      "DNS, for the key the device made",
      {MakeArg("device", "string", false, "only this device"),
       MakeArg("if_due", "bool", false, "only what's due: new keys and ARI's renewal window")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // if_due is negated on the way in: with it set the fourth argument is false and only due
        // certs are ordered, without it the argument is true and certs are ordered now. An omitted
        // device arrives as an empty string.
        core::Answered<TLSResult> r = s.tls().ReconcileOrg(
            ctx, org, Str(a, "device"), !adminclient::Bool(a, "if_due"), true, Actor(p));
        return RunAnswer{.answer = toJSON(r.answer), .err = r.err};
      });
  renew.write = true;
  // The exemption is a reason in words, not a bool. Unlike name set and name remove, this row
  // leaves batch alone.
  renew.step_up_exempt = "re-issues certificates that exist";
  out.push_back(std::move(renew));
  return out;
}

}  // namespace korvel::adminapi
