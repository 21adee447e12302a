/*
 * Builds the rows for the import, legacy trust, device hand-off and bridge verbs, pairing declared
 * arguments with the function that runs them. Small row makers set the role and the write mark;
 * v0Verbs appends the finished rows to one vector. When a verb runs, its function turns argument
 * text into keys, ids or prefixes first, and calls the import service or a bridge operation after
 * that, so bad text ends the run before the call. A failure found in the run travels as a null
 * answer with an error, while an import report can travel beside an error.
 */
#include "adminapi/verbs_v0.h"

#include <string>
#include <utility>

#include "adminapi/adminapi.h"
#include "adminapi/importv0.h"
#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "bridgeapi/bridgeapi.h"
#include "core/org/orgs.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::Bool;
using adminclient::List;
using adminclient::Str;

namespace verbs_v0 {

// Keeps the report and the error side by side instead of dropping one. A hand-off that marks
// nothing, for example, can return a report with "marked" 0 together with its refusal.
RunAnswer fromImport(ImportAnswer a) { return {.answer = std::move(a.report), .err = a.err}; }

// Picks one of three operations by testing the flags in a fixed order: shadow, then verify, then
// the import itself. The handle is resolved to an org id for the shadow alone; the other two pass
// its text on as given, so an unknown handle isn't refused here.
RunAnswer importV0(const Context& ctx, Server& s, Principal p, const Args& a) {
  const std::string handle = Str(a, "org-handle");
  if (Bool(a, "shadow")) {
    Result<std::string> org = core::OrgByHandle(s.core(), ctx, handle);
    if (!org) return {.answer = nullptr, .err = Fail(org.error())};
    // The id of the row holding the handle.
    Result<OrgID> id = ids::Known<OrgID>("org id", *org);
    if (!id) return {.answer = nullptr, .err = Fail(id.error())};
    return fromImport(s.import().Shadow(ctx, *id));
  }
  const std::string source = Str(a, "source");
  // The row declares source as optional because the shadow runs without it, so its absence has to
  // be caught here, after the shadow branch and ahead of both uses.
  if (source.empty())
    return {.answer = nullptr,
            .err = Fail(core::Refusef("--source (the export directory) is required"))};
  if (Bool(a, "verify")) {
    return fromImport(s.import().Verify(ctx, source, handle));
  }
  // Parsed after the verify branch, so a malformed prefix doesn't stop a verify run. An absent
  // prefix stays an empty optional, while "fd00::" with no slash fails here.
  Result<std::optional<IPPrefix>> v6 = prefixArg(a, "v6-prefix");
  if (!v6) return {.answer = nullptr, .err = Fail(v6.error())};
  // The dry-run mark comes from the context, not from the arguments. It is handed over as a plain
  // bool, so the import service itself has to hold back its writes.
  return fromImport(s.import().Import(ctx, source, handle, *v6, store::IsDryRun(ctx), Actor(p)));
}

// Makes an operator's write row that acts on one org. OrgVerb puts the required org argument ahead
// of those in more, so callers list just the extra ones, and the run receives the org as an id.
Verb operatorOrgRow(std::string noun, std::string verb, std::string help,
                    std::vector<adminclient::Arg> more, OrgRunFn run) {
  Verb v = OrgVerb(std::move(noun), std::move(verb), VerbRole::kOperator, std::move(help),
                   std::move(more), std::move(run));
  v.write = true;
  return v;
}

// Same shape as operatorOrgRow, with the role chosen by the caller; used here for Owner and Admin
// rows.
Verb writeRow(std::string noun, std::string verb, VerbRole role, std::string help,
              std::vector<adminclient::Arg> more, OrgRunFn run) {
  Verb v = OrgVerb(std::move(noun), std::move(verb), std::move(role), std::move(help),
                   std::move(more), std::move(run));
  v.write = true;
  return v;
}

}  // namespace verbs_v0

// The length is part of each attempt, so a decode of another size falls through instead of being
// returned. The hex of 31 bytes has 62 digits: hex gives 31 bytes, base64url at most 46, and the
// text is refused.
Result<Bytes> decodeKey(std::string_view text) {
  if (std::optional<Bytes> hex = HexDecode(text); hex && hex->size() == 32) return *hex;
  if (std::optional<Bytes> b64 = B64UrlDecode(text); b64 && b64->size() == 32) return *b64;
  return Fail(core::Refusef("the key must be 32 bytes, base64url or hex"));
}

// Each call builds a new vector, so a caller may move or change its rows. TheTenRows compares the
// order, roles, flags and arguments exactly, so a change to a row has to be made there too.
std::vector<Verb> v0Verbs() {
  using namespace verbs_v0;
  std::vector<Verb> out;

  // Not an org row: the org is named by org-handle, and the run gets no OrgID. The row counts as a
  // write as a whole, even though two of its flags ask for a report.
  Verb imp = OperatorVerb(
      "import", "v0", true, "",
      "import a korvel-v0-export/1 directory (one transaction per org, idempotent); --verify / "
      "--shadow compute the parity checks instead",
      {MakeArg("source", "string", false,
               "the export directory (on the control host); not needed for --shadow"),
       MakeArg("org-handle", "string", true, "the Korvel handle (never the v0 slug by default)"),
       MakeArg("v6-prefix", "string", false, "the registry /48 (random local if absent)"),
       MakeArg("verify", "bool", false, "compute every parity check against the imported org"),
       MakeArg("shadow", "bool", false,
               "report the live shadow (the bridge's render comparisons)")},
      importV0);
  // Set after construction, since OperatorVerb isn't given it. The other rows leave it unset; this
  // run can offer a dry run because it passes the mark on to the import service.
  imp.dry_run = true;
  out.push_back(std::move(imp));

  out.push_back(writeRow(
      "trust", "prepare-legacy", VerbRole::kOwner,
      "prepare the org's epoch-1 trust doc for the v0 root's one signature: anchor = the root, "
      "anchor_next = the org's owner key, two controller URLs",
      {MakeArg("root-pub", "string", true, "the v0 root's Ed25519 public key (base64url or hex)"),
       MakeArg("urls", "list", true, "exactly two controller URLs on Korvel-controlled names")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // The service takes the root as raw bytes, so both spellings of one key look the same to
        // it.
        Result<Bytes> root = decodeKey(Str(a, "root-pub"));
        if (!root) return RunAnswer{.answer = nullptr, .err = Fail(root.error())};
        return answer(s.import().PrepareLegacy(ctx, org, *root, List(a, "urls"), Now(), Actor(p)));
      }));

  out.push_back(writeRow(
      "trust", "import-signed", VerbRole::kOwner,
      "store the root-signed epoch-1 envelope after checking it signs exactly the prepared body",
      {MakeArg("envelope", "json", true, "the signed trust envelope (JSON or @file)")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // Takes the argument's raw JSON text instead of a decoded string, so {"tv":1} reaches the
        // service as that text. A missing argument becomes an empty view, which avoids reading
        // through a.end(). The view borrows from a, which lives until the run returns.
        auto it = a.find("envelope");
        Result<int64_t> epoch = s.import().ImportSigned(
            ctx, org, it == a.end() ? std::string_view() : std::string_view(it->second.text), Now(),
            Actor(p));
        if (!epoch) return RunAnswer{.answer = nullptr, .err = Fail(epoch.error())};
        return RunAnswer{.answer = boost::json::object{{"ok", true}, {"epoch", *epoch}},
                         .err = Ok()};
      }));

  out.push_back(writeRow(
      "device", "handoff", VerbRole::kAdmin,
      "mark a cohort handoff-ready (the bridge delivers the epoch-1 doc), or --cancel; devices "
      "not on agent v2 are refused without --allow-pending",
      {MakeArg("cohort", "string", true,
               "all | ids:<dev,...> | ring:<ring> | group:<group> | v4:<addr,...>"),
       MakeArg("allow-pending", "bool", false,
               "include devices not on agent v2 (they ignore the doc)"),
       MakeArg("cancel", "bool", false, "stop delivering the doc")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        // The cohort expression is passed on unparsed. The answer goes through fromImport because
        // a hand-off can bring both a report and an error.
        return fromImport(s.import().Handoff(ctx, org, Str(a, "cohort"), Bool(a, "allow-pending"),
                                             Bool(a, "cancel"), Actor(p)));
      }));

  out.push_back(operatorOrgRow(
      "org", "detach",
      "the reverse cutover: freeze the org in Korvel and return it to native v0 (only before any "
      "handoff commit or new CA, and with write-back fully acknowledged)",
      {}, [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
        return ok(bridgeapi::Detach(ctx, s.core(), org, Actor(p)));
      }));

  out.push_back(OperatorVerb(
      "bridge", "identity", true, "",
      "register (or re-scope) the v0 bridge's service identity: its Ed25519 public key and the "
      "orgs it may act for",
      {MakeArg("name", "string", true, "the bridge instance name"),
       MakeArg("pub", "string", true, "its Ed25519 public key (base64url or hex)"),
       MakeArg("orgs", "list", true, "org handles or ids")},
      [](const Context& ctx, Server& s, Principal p, const Args& a) -> RunAnswer {
        Result<Bytes> pub = decodeKey(Str(a, "pub"));
        if (!pub) return {.answer = nullptr, .err = Fail(pub.error())};
        std::vector<std::string> orgs;
        // Resolves the whole list before RegisterIdentity is called and leaves at the first text
        // that fails, so a bad entry at the end still prevents the registration. Repeats aren't
        // merged here: one org given by handle and again by id is passed on twice.
        for (const std::string& text : List(a, "orgs")) {
          Result<std::string> org = resolveOrg(s, ctx, text);
          if (!org) return {.answer = nullptr, .err = Fail(org.error())};
          orgs.push_back(*org);
        }
        Result<std::string> kid =
            bridgeapi::RegisterIdentity(ctx, s.core(), Str(a, "name"), *pub, orgs, Actor(p));
        if (!kid) return {.answer = nullptr, .err = Fail(kid.error())};
        boost::json::array ids;
        // Answers with the resolved ids, not the texts typed, so the operator sees which orgs the
        // handles stood for.
        for (const std::string& o : orgs) ids.emplace_back(o);
        return {.answer = boost::json::object{{"ok", true}, {"kid", *kid}, {"orgs", ids}},
                .err = Ok()};
      }));

  out.push_back(operatorOrgRow(
      "bridge", "mode",
      "move an imported org between imported, shadow and bridged (bridged needs a passing import "
      "v0 --verify on record); the bridge's korvel_mode follows",
      {MakeArg("mode", "string", true, "imported | shadow | bridged")},
      [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
        return ok(bridgeapi::SetMode(ctx, s.core(), org, Str(a, "mode"), Actor(p)));
      }));

  out.push_back(operatorOrgRow(
      "bridge", "resume",
      "clear a write-back failure once v0 is fixed (admin writes resume; the bridge re-reads the "
      "feed from its cursor)",
      {}, [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
        return ok(bridgeapi::Resume(ctx, s.core(), org, Actor(p)));
      }));

  out.push_back(
      writeRow("bridge", "tech-issuer", VerbRole::kOwner,
               "set the org's bridge_tech_issuer rule: the one issuer, audience(s) and app role a "
               "forwarded tech token must carry",
               {MakeArg("issuer", "string", true, "the exact iss"),
                MakeArg("audiences", "list", true, "accepted aud values"),
                MakeArg("role", "string", true, "the app role"),
                MakeArg("role-claim", "string", false, "the claim holding roles (default roles)"),
                MakeArg("tenant", "string", false, "required tid")},
               [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                 // The actor stands before the rule's fields here, while the other bridge calls
                 // take it last. Issuer, role, role claim and tenant are all strings, so the
                 // compiler wouldn't notice two of them swapped.
                 return ok(bridgeapi::SetTechIssuer(ctx, s.core(), org, Actor(p), Str(a, "issuer"),
                                                    List(a, "audiences"), Str(a, "role"),
                                                    Str(a, "role-claim"), Str(a, "tenant"), ""));
               }));

  out.push_back(writeRow(
      "bridge", "writeback-end", VerbRole::kOwner,
      "end write-back (the step before the new CA is staged, O5): the org can't be detached from "
      "here on",
      {}, [](const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
        return ok(bridgeapi::EndWriteback(ctx, s.core(), org, Actor(p)));
      }));
  return out;
}

}  // namespace korvel::adminapi
