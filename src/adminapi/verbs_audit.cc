/*
 * Answers the admin calls that read and check an org's audit chain, list its legal acceptances and
 * run the self-check. auditVerbs builds the rows that bind a noun and verb to a handler. Handlers
 * wrapped in withOrg are given an OrgID, while doctor resolves its own because the org is optional
 * there. A handler turns loose arguments into bounded parameters, calls core, and returns JSON
 * beside a status. query reads through auditFilter, whereas exportPage and span share only
 * timeRange, so a span can be compared with the exported pages of the same range.
 */
#include "adminapi/verbs_audit.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "adminapi/adminapi.h"
#include "adminapi/server.h"
#include "adminapi/verbs_access.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_org.h"
#include "auditexport/hash.h"
#include "auditexport/page.h"
#include "base/encoding.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/fleet/doctor.h"
#include "core/people/legal.h"
#include "core/ports/jobs.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/service/finding.h"
#include "signer/rpc/client.h"
#include "store/db/audit.h"

namespace korvel::adminapi {

using adminclient::Arg;
using adminclient::Args;
using adminclient::Int;
using adminclient::Str;

namespace verbs_audit {

namespace db = store::db;
using namespace std::chrono;

// Together with farEnd, stands in for an argument that is absent, so the read gets two concrete
// bounds and needs no open-ended form.
Time epochStart() { return Time{}; }
Time farEnd() { return sys_days{year{9999} / January / 1}; }

// The time range of since and until alone, with their refusals.
Status timeRange(const Args& a, db::ListAuditFilteredParams* f) {
  // Both defaults go in before any parsing, so a missing argument leaves its slot usable. After a
  // refusal the struct may be half filled and callers drop it.
  f->ts = epochStart();
  f->ts_2 = farEnd();
  // since is tried before until, and the first bad text ends the loop: since "noon" with until
  // "later" is refused naming since only.
  for (auto [name, slot] : {std::pair{"since", &f->ts}, std::pair{"until", &f->ts_2}}) {
    std::string text = Str(a, name);
    if (text.empty()) continue;
    Result<Time> t = ParseRFC3339(text);
    if (!t) return Fail(core::Refusef("{}: want an RFC 3339 time (2026-10-12T09:00:00Z)", name));
    *slot = *t;
  }
  return Ok();
}

// Refusals from the filter are returned before core is asked for any row.
RunAnswer query(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  Result<db::ListAuditFilteredParams> f = auditFilter(a);
  if (!f) return {.err = Fail(f.error())};
  Result<std::vector<db::Audit>> rows = core::ReadAudit(s.core(), ctx, org, *f);
  if (!rows) return {.err = Fail(rows.error())};
  // No rows is answered as an explicit empty array, so a client can iterate the answer without a
  // special case.
  return {.answer = rows->empty() ? boost::json::value(boost::json::array{}) : toJSON(*rows),
          .err = Ok()};
}

// Builds one page of an export. Only the time range, after and limit are read from the arguments;
// actor, verb and before have no effect, because a filtered page would leave gaps in the chain
// being exported.
RunAnswer exportPage(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  db::ListAuditFilteredParams f;
  if (Status st = timeRange(a, &f); !st) return {.err = st};
  f.id = Int(a, "after");
  f.id_2 = std::numeric_limits<int64_t>::max();
  // Oldest first, which is what lets the last id of a page serve as the after of the following
  // one.
  f.column8 = true;
  int64_t limit = Int(a, "limit");
  // Values outside 1 to 999 become 1000, so 0, 1000 and 5000 read alike. The range is tested on
  // the 64-bit value before narrowing, so a huge number can't wrap into a small limit.
  f.limit = limit >= 1 && limit <= 999 ? static_cast<int32_t>(limit) : 1000;
  Result<std::vector<db::Audit>> rows = core::ReadAudit(s.core(), ctx, org, f);
  if (!rows) return {.err = Fail(rows.error())};
  auditexport::Page page{.org_id = org.Text(), .retention = std::string(auditexport::kRetention)};
  page.rows.reserve(rows->size());
  // Hashes go out in hex and detail as its stored text, not as parsed JSON, since re-serializing
  // could change the bytes. A row without a previous hash gets an empty prev_hash.
  for (const db::Audit& r : *rows)
    page.rows.push_back({.id = r.id,
                         .ts = FormatRFC3339Nano(r.ts),
                         .actor = r.actor,
                         .verb = r.verb,
                         .subject = r.subject,
                         .detail = r.detail.text,
                         .prev_hash = r.prev_hash ? HexEncode(*r.prev_hash) : "",
                         .hash = HexEncode(r.hash)});
  // A full page may have more behind it, so its last id becomes the cursor. With 12 rows and limit
  // 10, the first page sets next to the tenth id and the second, holding 2, leaves it unset. If
  // the rows end exactly at the limit, one more call returns an empty page. The limit is at least
  // 1, so back() has a row whenever the sizes match.
  if (std::ssize(page.rows) == f.limit) page.next = page.rows.back().id;
  return encodedAnswer(page);
}

RunAnswer span(const Context& ctx, Server& s, Principal, const Args& a, const OrgID& org) {
  db::ListAuditFilteredParams f;
  if (Status st = timeRange(a, &f); !st) return {.err = st};
  // Comes before the span is computed, so a refusal here is returned without an answer.
  if (Status st = core::RefuseDroppedAudit(s.core(), ctx, org); !st) return {.err = st};
  auditexport::Span sp;
  Status st = core::AuditSpan(s.core(), ctx, org, f.ts, f.ts_2, &sp);
  // The status travels with whatever sp holds, so callers must look at err before using the
  // answer.
  return {.answer = toJSON(sp), .err = st};
}

// The caller's actor is passed down because listing acceptances leaves an audit line of its own.
// The limit falls back to 100 outside 1 to 1000, unlike the export's 1000.
RunAnswer acceptances(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  int64_t limit = Int(a, "limit");
  Result<std::vector<db::Acceptance>> rows =
      core::ListAcceptances(s.core(), ctx, org, Actor(p), Str(a, "device"), Int(a, "after"),
                            limit >= 1 && limit <= 1000 ? static_cast<int32_t>(limit) : 100);
  if (!rows) return {.err = Fail(rows.error())};
  return {.answer = rows->empty() ? boost::json::value(boost::json::array{}) : toJSON(*rows),
          .err = Ok()};
}

// Gives a row count on success and on failure alike: the result's own count when the check passes,
// otherwise the count core left in checked. A broken chain therefore yields both an answer and an
// error.
RunAnswer verify(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  int64_t checked = 0;
  Result<int64_t> n = core::VerifyAudit(s.core(), ctx, org, &checked);
  boost::json::object out{{"rows", n ? *n : checked}};
  return {.answer = std::move(out), .err = n ? Ok() : Status(Fail(n.error()))};
}

// The signer's attestation record, or "FAIL: " and why.
boost::json::value attest(Server& s, const Context& ctx) {
  // Failures become text in the answer instead of an error, so a signer that is down doesn't hide
  // the other instance checks.
  if (!s.core().Signer) return "FAIL: no signer client";
  boost::json::value got;
  Status st = s.core().Signer->CallJson(ctx, "Attest", "{}", [&](std::string_view body) -> Status {
    // A body that doesn't parse returns its error from the callback, leaving got null.
    got = KORVEL_TRY(json::Parse(body));
    return Ok();
  });
  if (!st) return boost::json::value(fmt::format("FAIL: {}", st.error().text()));
  boost::json::object rec;
  // Only these two keys are copied, so other fields of the reply stay out of the answer. A reply
  // that isn't an object gives an empty record.
  if (const boost::json::object* o = got.if_object()) {
    for (std::string_view key : {"backend", "detail"})
      if (const boost::json::value* v = o->if_contains(key)) rec[key] = *v;
  }
  return rec;
}

// The job runner's audit-lock report, or "FAIL: " and why.
boost::json::value auditLock(const Result<core::AuditLockReport>& report) {
  // The report is marshalled and parsed again to get a JSON value with the same shape as its wire
  // form. An error from the report or from the parse ends in the same "FAIL: " text.
  Result<boost::json::value> v = report ? json::Parse(json::Marshal(*report))
                                        : Result<boost::json::value>(Fail(report.error()));
  if (!v) return boost::json::value(fmt::format("FAIL: {}", v.error().text()));
  return std::move(*v);
}

// Runs in two parts. Instance checks are for the operator alone and put their failures in the
// answer; the org part follows when an org is named, and an error there replaces the whole answer.
RunAnswer doctor(const Context& ctx, Server& s, Principal p, const Args& a) {
  core::Core& c = s.core();
  boost::json::object out{{"controller_id", c.ControllerID}};
  if (p.Operator) {
    out["signer"] = attest(s, ctx);
    core::InstanceChecks checks = core::CheckInstance(c, ctx);
    // A level that can't be read is reported as the signer's is, never as 0.
    out["schema_version"] =
        checks.schema_version
            ? boost::json::value(*checks.schema_version)
            : boost::json::value(fmt::format("FAIL: {}", checks.schema_version.error().text()));
    // Unlike the schema level, a failed read of the job runs is null and its reason is not passed
    // on.
    out["jobs"] = checks.jobs ? toJSON(*checks.jobs) : boost::json::value(nullptr);
    // An instance without a job runner has no audit-lock report.
    if (Result<core::AuditLockReport> lock = c.Jobs->AuditLockReport(ctx);
        lock || !Is(lock.error(), core::ports::kErrNoJobRunner))
      out["audit_lock"] = auditLock(lock);
  }
  std::string name = Str(a, "org");
  // An empty name means no org was asked for, so the instance part is the whole answer.
  if (name.empty()) return {.answer = std::move(out), .err = Ok()};
  Result<std::string> org = resolveOrg(s, ctx, name);
  if (!org) return {.err = Fail(org.error())};
  Result<OrgID> id = storeOrg(*org);
  if (!id) return {.err = Fail(id.error())};
  // The principal goes along here, so the lookup can take account of who is asking before anything
  // about the org is put in the answer.
  Result<core::OrgInfo> info = orgFor(s, ctx, *id, p);
  if (!info) return {.err = Fail(info.error())};
  boost::json::array problems;
  // A negative epoch is the mark for no current trust doc; epoch 0 is not reported as a problem.
  if (info->trust_epoch < 0) problems.push_back("no current trust doc");
  if (std::ranges::none_of(info->cas,
                           [](const core::CAInfo& ca) { return ca.state == CaState::kActive; }))
    problems.push_back("no active CA");
  Result<std::vector<core::Finding>> findings = core::Doctor(c, ctx, *id);
  if (!findings) return {.err = Fail(findings.error())};
  out["org"] = toJSON(*info);
  // The two empty cases differ on the wire: no problems is null, no findings is []. Clients may
  // depend on either form.
  out["problems"] = problems.empty() ? boost::json::value(nullptr) : boost::json::value(problems);
  out["findings"] =
      findings->empty() ? boost::json::value(boost::json::array{}) : toJSON(*findings);
  return {.answer = std::move(out), .err = Ok()};
}

Arg str(std::string name, std::string help, bool required = false) {
  return {.name = std::move(name), .type = "string", .required = required, .help = std::move(help)};
}
Arg num(std::string name, std::string help) {
  return {.name = std::move(name), .type = "int", .help = std::move(help)};
}

// Keeps the table below to one call per verb, with the handler set last.
Verb row(std::string noun, std::string verb, VerbRole role, std::string help, std::vector<Arg> args,
         RunFn run) {
  Verb v{.noun = std::move(noun),
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .role = std::move(role)};
  v.Run = std::move(run);
  return v;
}

}  // namespace verbs_audit

Result<store::db::ListAuditFilteredParams> auditFilter(const Args& a) {
  using namespace verbs_audit;
  db::ListAuditFilteredParams f{.column2 = Str(a, "actor"),
                                .column3 = Str(a, "verb"),
                                .id = 0,
                                .id_2 = std::numeric_limits<int64_t>::max(),
                                .column8 = false,
                                .limit = 100};
  // A limit out of range is ignored, not clamped: 1001 reads 100, not 1000.
  int64_t limit = Int(a, "limit");
  if (limit >= 1 && limit <= 1000) f.limit = static_cast<int32_t>(limit);
  // Times are checked before the cursors, so a call with a bad since and both cursors is refused
  // for the time.
  KORVEL_TRY(timeRange(a, &f));
  int64_t after = Int(a, "after"), before = Int(a, "before");
  if (after > 0 && before > 0) return Fail(core::Refusef("after or before, not both"));
  // after 40 sets the lower id to 40 and turns the order to oldest first; before 40 sets only the
  // upper id and keeps newest first. Zero and negative ids count as absent.
  if (after > 0) {
    f.id = after;
    f.column8 = true;
  }
  if (before > 0) f.id_2 = before;
  return f;
}

std::vector<Verb> auditVerbs() {
  using namespace verbs_audit;
  const Arg since = str("since", "RFC 3339, inclusive");
  const Arg until = str("until", "RFC 3339, exclusive");
  // The retention sentence is appended to the help of the audit verbs, with a leading space to
  // part it from the text before. It is the same constant the export page carries.
  std::string kept = std::string(" ") + std::string(auditexport::kRetention);
  std::vector<Verb> out;
  out.push_back(
      row("audit", "query", VerbRole::kAdmin,
          "audit rows, newest first (with after: oldest first from that row id)." + kept,
          {orgArg, str("actor", "exactly, e.g. user:<id>"),
           str("verb", "a verb or its prefix (device = device.*)"), since, until,
           num("after", "row id: page forward, oldest first"),
           num("before", "row id: page back, newest first"), num("limit", "default 100, max 1000")},
          withOrg(query)));
  out.push_back(row("audit", "export", VerbRole::kAdmin,
                    "the org's audit rows for a time range, oldest first, to check offline (the "
                    "CLI: --out <file> writes them with a manifest; korvel audit verify --file "
                    "checks it)." +
                        kept,
                    {orgArg, since, until, num("after", "row id: the page after it"),
                     num("limit", "default 1000, max 1000")},
                    withOrg(exportPage)));
  out.push_back(row("audit", "span", VerbRole::kAdmin,
                    "control's own count, ends and anchored heads for an audit time range (what an "
                    "export of it must match)." +
                        kept,
                    {orgArg, since, until}, withOrg(span)));
  out.push_back(row("acceptance", "list", VerbRole::kAdmin,
                    "the org's legal acceptance records (one device's with device)",
                    {orgArg, str("device", "device id"), num("after", "row id"),
                     num("limit", "at most this many rows")},
                    withOrg(acceptances)));
  out.push_back(row("audit", "verify", VerbRole::kAdmin,
                    "re-check the org's audit hash chain (an export file: korvel audit verify "
                    "--file, offline)." +
                        kept,
                    {orgArg}, withOrg(verify)));
  // Registered without withOrg, since a run without an org is valid, and open to viewers where the
  // rows above need an admin.
  out.push_back(row("doctor", "run", VerbRole::kViewer,
                    "one self-check: the instance (the operator's) and an org (a session's own)",
                    {str("org",
                         "the org to check (handle or id; a session checks its own, default: the "
                         "profile's)")},
                    doctor));
  return out;
}

}  // namespace korvel::adminapi
