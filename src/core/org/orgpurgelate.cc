/*
 * Lists org ids in one instance transaction, then works through them with a separate org
 * transaction each, so a failure costs only the org it hits. For the late purge, the deletion
 * row's late_purges object is the only memory between runs: purgeOrg locks and reads it, compares
 * it with the phase table, and adds an entry per phase run. The trim keeps no such record and
 * relies on the counts a database call returns as JSON. Both stop at the first failing org and
 * return its error beside the answers already gathered.
 */
#include "core/org/orgpurgelate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/json_impl.h"
#include "store/db/purge_late.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::map<std::string, korvel::json::RawJson>);
// The counts below are int64_t, which is long on 64-bit Linux; where it is long long, this would
// name a different type.
KORVEL_JSON_LOCAL(std::map<std::string, long>);

namespace korvel::core {

namespace db = store::db;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using Days = std::chrono::days;

// What a deletion row keeps of one phase done.
struct phaseRecord {
  // The pass's `now` in RFC 3339, shared by the phases of one pass; not the time of the org purge.
  std::string at;
  std::map<std::string, int64_t> counts;
};
// The member names become the JSON keys stored in late_purges, so renaming one changes the stored
// form.
BOOST_DESCRIBE_STRUCT(phaseRecord, (), (at, counts))

// The org ids the query lists, in an instance transaction that first
// refuses a store not connected as the purge login, naming the login it
// is connected as.
Result<std::vector<std::string>> purgeOrgIDs(
    const Context& ctx, const store::Store& purge, std::string_view what,
    Result<std::vector<std::string>> (*list)(const Context&, store::DBTX&)) {
  std::vector<std::string> orgs;
  KORVEL_TRY(purge.InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::string user = KORVEL_TRY(db::GetDatabaseUser(ctx, tx));
    // Checked before the list is read, so a wrong login fails with no org visited.
    if (user != kPurgeLogin)
      return Fail(Error::New(fmt::format("{}: connected as {}, not {}", what, user, kPurgeLogin)));
    orgs = KORVEL_TRY(list(ctx, tx));
    return Ok();
  }));
  return orgs;
}

// One phase's deletes and calls, in order; the counts, zeros included.
Result<std::map<std::string, int64_t>> runPhase(const Context& ctx, store::Tx& tx,
                                                const latePurgePhase& phase,
                                                const std::string& org) {
  std::map<std::string, int64_t> counts;
  // Names the phase and step, as in "late purge 6y acceptances: ..."; PurgeLate puts the org id in
  // front.
  auto failed = [&](std::string_view step, const Error& cause) {
    return Error::Prefix(fmt::format("late purge {} {}", phase.name, step), cause);
  };
  for (std::string_view table : phase.tables) {
    auto n = db::DeleteLateOrgRows(ctx, tx, table, org);
    if (!n) return Fail(failed(table, n.error()));
    counts[std::string(table)] = *n;
  }
  for (std::string_view fn : phase.functions) {
    auto n = db::CallLatePurgeFunction(ctx, tx, fn, org);
    if (!n) return Fail(failed(fn, n.error()));
    // Tables and functions share one map, so a name must not occur twice within a phase or the
    // later count replaces the earlier.
    counts[std::string(fn)] = *n;
  }
  return counts;
}

// Every phase due for one org, inside its transaction; appends to *done.
Status purgeOrg(const Context& ctx, store::Tx& tx, const std::string& org, Time now,
                std::vector<LatePurge>* done) {
  // The row lock comes before late_purges is read: a concurrent run waits here, then sees the
  // phases the other one committed and skips them.
  auto row = db::LockLatePurgeDeletion(ctx, tx, org);
  if (!row) return Is(row.error(), store::kErrNoRows) ? Ok() : Status(Fail(row.error()));
  // No purge time means the org is still being purged, so no wait can be measured yet.
  if (!row->purged_at) return Ok();
  std::map<std::string, json::RawJson> recorded;
  KORVEL_TRY(json::Unmarshal(row->late_purges, &recorded));
  const std::string at = FormatRFC3339(now);
  // With a purge 400 days ago and nothing recorded, tombstone (0) and 12m (365) run, then 6y
  // (2192) ends the loop. A phase is due from the exact instant its wait ends.
  for (const latePurgePhase& phase : latePurgePhases()) {
    std::string name(phase.name);
    if (recorded.contains(name)) continue;
    // Later phases wait longer: none of them is due either.
    if (now < *row->purged_at + std::chrono::duration_cast<Time::duration>(phase.wait)) return Ok();
    std::map<std::string, int64_t> counts = KORVEL_TRY(runPhase(ctx, tx, phase, org));
    KORVEL_TRY(
        db::AddLatePurge(ctx, tx,
                         {.id = row->id,
                          .phase = name,
                          .record = json::Marshal(phaseRecord{.at = at, .counts = counts})}));
    // Moves the counts out, so it has to follow the record built from them above.
    done->push_back(LatePurge{.counts = std::move(counts), .org = org, .phase = name});
  }
  return Ok();
}

}  // namespace

// Keep the waits ascending, since purgeOrg stops at the first phase not yet due. The names are
// keys in stored records: a renamed phase would count as not done and run again.
const std::array<latePurgePhase, 3>& latePurgePhases() {
  static const std::array<latePurgePhase, 3> phases{{
      {.name = "tombstone",
       .wait = Duration(0),
       .tables = {"reap_plans", "outside_devices", "nat_allocations", "v0_feed",
                  "bridge_tech_mints", "owner_credentials"},
       .functions = {"purge_admin_idempotency"}},
      {.name = "12m",
       .wait = Days(365),
       .tables = {"signer_audit", "issued_certs_archive", "owner_credentials"},
       .functions = {"purge_audit", "purge_dns_writes", "purge_scrub_people"}},
      {.name = "6y",
       .wait = Days(2192),
       .tables = {"acceptances"},
       .functions = {"purge_scrub_people"}},
  }};
  return phases;
}

Answered<std::vector<LatePurge>> PurgeLate(const Context& ctx, const store::Store& purge,
                                           Time now) {
  Answered<std::vector<LatePurge>> out;
  Result<std::vector<std::string>> orgs =
      purgeOrgIDs(ctx, purge, "late purge", db::ListDeletedOrgIDs);
  if (!orgs) return {.err = Fail(orgs.error())};
  for (const std::string& org : *orgs) {
    // The org's phases reach the answer only once their transaction commits.
    std::vector<LatePurge> mine;
    Status st = purge.InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // Each run of the callback starts from an empty list, so a repeated one could not report a
      // phase twice.
      mine.clear();
      return purgeOrg(ctx, tx, org, now, &mine);
    });
    if (!st) {
      out.err = Fail(Error::Prefix(org, st.error()));
      return out;
    }
    out.answer.insert(out.answer.end(), mine.begin(), mine.end());
  }
  return out;
}

Answered<std::vector<Retention>> RetentionTrim(const Context& ctx, const store::Store& purge) {
  Answered<std::vector<Retention>> out;
  Result<std::vector<std::string>> orgs =
      purgeOrgIDs(ctx, purge, "retention trim", db::ListDirectoryOrgIDs);
  if (!orgs) return {.err = Fail(orgs.error())};
  for (const std::string& org : *orgs) {
    std::map<std::string, int64_t> counts;
    Status st = purge.InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      std::string text = KORVEL_TRY(db::RetentionTrimOrg(ctx, tx, org));
      counts.clear();
      return json::Unmarshal(text, &counts);
    });
    if (!st) {
      out.err = Fail(Error::Prefix(fmt::format("retention trim {}", org), st.error()));
      return out;
    }
    // Orgs with all counts zero, or none, are left out; one with {signer_audit: 1,
    // devices_archive: 0} is answered with its zero kept.
    if (std::ranges::any_of(counts, [](const auto& kv) { return kv.second > 0; }))
      out.answer.push_back(Retention{.counts = std::move(counts), .org = org});
  }
  return out;
}

}  // namespace korvel::core
