// The release ladder sync: verifies the store's ladder.json and mirrors a
// new version (never a rollback or a same-version rewrite), keeps the
// sticky security floor, reconciles each org's frozen overrides against
// the ladder, and pages a mirrored ladder that has expired. Runs only
// inside the rings sync, under its state's lock.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "core/core.h"
#include "jobs/rings_state.h"
#include "jobs/runner.h"
#include "releasemanifest/rings.h"
#include "store/db/orgs.h"
#include "store/db/release_sync.h"
#include "store/store.h"

namespace korvel::jobs {
namespace ladder {

namespace db = store::db;
namespace rm = releasemanifest;

// Keeps the date part of the timestamp: "2030-04-05T06:07:08Z" becomes "2030-04-05".
std::string Date(Time t) { return FormatRFC3339(t).substr(0, 10); }

}  // namespace ladder

// An empty table is no error: the result then has version 0, which the sync takes to mean that
// nothing has been mirrored yet. The release count isn't read here; syncLadderDoc fills it from
// the verified document.
Result<LadderRead> ReadLadderMirror(const Context& ctx, store::Store& st) {
  namespace db = ladder::db;
  LadderRead out;
  KORVEL_TRY(st.InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<db::MirroredLadder> rows = KORVEL_TRY(db::NewestMirroredLadder(ctx, tx));
    out = {};
    if (rows.empty()) return Ok();
    out.mirror.version = rows[0].version;
    out.mirror.expires_at = rows[0].expires_at;
    out.doc.assign(rows[0].doc.begin(), rows[0].doc.end());
    return Ok();
  }));
  return out;
}

LadderSynced syncLadder(Env& env, const Context& ctx, const releasemanifest::RingsFetched& f) {
  // The staleness check runs on whichever mirror comes back. After a refusal that is the old one,
  // so an expired ladder still pages while the store's file is being rejected.
  LadderSynced got = syncLadderDoc(env, ctx, f);
  ladderStale(env, ctx, got.mirror);
  return got;
}

LadderSynced syncLadderDoc(Env& env, const Context& ctx, const releasemanifest::RingsFetched& f) {
  namespace db = ladder::db;
  Result<LadderRead> read = ReadLadderMirror(ctx, *env.core().DB);
  if (!read) {
    Error e = Error::Prefix("ladder-sync: read the mirror", read.error());
    ringsAlarm(env, ctx, e.text(), "release.ladder-unverified");
    return {.mirror = {}, .err = Fail(e)};
  }
  const LadderMirror& was = read->mirror;
  // Each refusal raises an alarm and hands back the old mirror with the error, so the caller goes
  // on with the last accepted version.
  auto refuse = [&](const Error& e) -> LadderSynced {
    env.ringsState().mu.AssertHeld();  // called only inside the sync, which holds it
    Error wrapped = Error::Wrapped(
        fmt::format("ladder-sync: {} (mirror unchanged at v{})", e.text(), was.version), e);
    ringsAlarm(env, ctx, wrapped.text(), "release.ladder-unverified");
    return {.mirror = was, .err = Fail(wrapped)};
  };
  if (f.LadderErr) return refuse(*f.LadderErr);
  // A missing ladder is normal until one has been mirrored. After that it counts as a refusal, so
  // removing the file from the store can't quietly end the ladder.
  if (f.Ladder.empty()) {
    if (was.version == 0) return {.mirror = {}, .err = Ok()};
    return refuse(Error::New("the store has no ladder.json, but one was mirrored"));
  }
  Result<releasemanifest::Ladder> l = releasemanifest::VerifyLadderAt(
      f.Ladder, f.LadderSig, &f.Trust, was.version, true, env.clock().Now());
  if (!l) return refuse(l.error());
  // The same version is accepted only with identical bytes. The overrides are reconciled even
  // then, because rings reach releases as time passes, without any new document.
  if (l->version == was.version) {
    if (f.Ladder != read->doc)
      return refuse(Error::New(fmt::format(
          "the store's v{} differs from the mirrored v{} bytes: refused (a new doc needs a new "
          "version)",
          l->version, was.version)));
    LadderMirror m = was;
    m.releases = static_cast<int64_t>(l->releases.size());
    return {.mirror = m, .err = reconcileOverrides(env, ctx, *l)};
  }
  LadderMirror m{.version = l->version,
                 .expires_at = l->Expires(),
                 .releases = static_cast<int64_t>(l->releases.size()),
                 .changed = true};
  // The mirror is written before the overrides are touched. If the write fails, the old ladder
  // stays in force and no override is judged against the new one.
  Result<int64_t> floors = writeLadder(env, ctx, f, *l, m);
  if (!floors) return refuse(floors.error());
  m.floors_added = *floors;
  Logf(
      "ladder-sync: ladder.json v{} mirrored (was v{}): {} releases, {} new floor rows, expires {}",
      m.version, was.version, m.releases, m.floors_added, FormatRFC3339(*m.expires_at));
  return {.mirror = m, .err = reconcileOverrides(env, ctx, *l)};
}

Result<int64_t> writeLadder(Env& env, const Context& ctx, const releasemanifest::RingsFetched& f,
                            const releasemanifest::Ladder& l, const LadderMirror& m) {
  namespace db = ladder::db;
  int64_t added = 0;
  KORVEL_TRY(env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Reset inside the transaction body, so the count reflects just the run of the body that ended
    // last.
    added = 0;
    // The version is read again here because syncLadderDoc read it in an earlier transaction. If
    // version 7 has been stored since, writing 7 or 6 is refused.
    int64_t stored = KORVEL_TRY(db::MaxLadderVersion(ctx, tx));
    if (stored >= m.version)
      return Fail(Error::Wrap(releasemanifest::ErrLadderBelowMirror,
                              fmt::format("{} <= {}", m.version, stored)));
    // The ladder row and its floor rows share one transaction, so a failure at any floor leaves
    // neither behind. m.expires_at must be set, as syncLadderDoc does.
    KORVEL_TRY(db::InsertReleaseLadder(ctx, tx,
                                       {.version = m.version,
                                        .doc = ToBytes(f.Ladder),
                                        .sig = ToBytes(f.LadderSig),
                                        .expires_at = *m.expires_at}));
    for (const releasemanifest::LadderRelease& r : l.releases) {
      // Only security releases create floor rows.
      if (!r.security) continue;
      // A ring for which the release has no date is stored with the zero time.
      auto at = [&](std::string_view ring) { return r.rings.At(ring).value_or(Time{}); };
      added += KORVEL_TRY(db::InsertReleaseFloor(ctx, tx,
                                                 {.component = r.component,
                                                  .version = r.version,
                                                  .manifest_url = r.manifest_url,
                                                  .canary_at = at("canary"),
                                                  .early_at = at("early"),
                                                  .main_at = at("main"),
                                                  .late_at = at("late"),
                                                  .ladder_version = m.version}));
    }
    return Ok();
  }));
  return added;
}

Status reconcileOverrides(Env& env, const Context& ctx, const releasemanifest::Ladder& l) {
  namespace db = ladder::db;
  Result<std::vector<OrgID>> ids = env.orgs(ctx);
  if (!ids)
    return Fail(Error::Prefix("ladder-sync: list orgs for the override reconcile", ids.error()));
  const Time at = env.clock().Now();
  std::vector<Error> failed;
  // Each org has its own transaction. A failing org is recorded and the loop goes on, so the
  // others are still reconciled and the joined error names the ones that failed.
  for (const OrgID& id : *ids) {
    const std::string& org = id.Text();
    // Messages are collected in the transaction and sent only after it succeeded, so nobody is
    // told of a change that was rolled back.
    std::vector<std::string> notes;
    Status st = env.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      notes.clear();
      std::vector<db::LiveOverride> live =
          KORVEL_TRY(db::ListLiveOverrides(ctx, tx, {.org_id = id, .now = at}));
      for (const db::LiveOverride& ov : live) {
        const bool named =
            ov.ring == "canary" || ov.ring == "early" || ov.ring == "main" || ov.ring == "late";
        // An override on a ring other than the four named ones is measured against main.
        std::optional<releasemanifest::LadderRelease> reached =
            l.Reached(ov.component, named ? ov.ring : "main", at);
        std::string_view bare = ov.version;
        if (bare.starts_with('v')) bare.remove_prefix(1);
        const db::OverrideKey key{.org_id = org, .component = ov.component, .ring = ov.ring};
        if (reached && !releasemanifest::VersionLess(bare, reached->version)) {
          if (KORVEL_TRY(db::DeleteReleaseOverride(ctx, tx, key)) > 0)
            notes.push_back(fmt::format(
                "the {} override {} on ring {} is dropped: the ring now follows Korvel's release "
                "ladder ({})",
                ov.component, ov.version, ov.ring, reached->version));
          continue;
        }
        // An override that stays in place is announced once; the noted mark written below silences
        // it in later syncs.
        if (ov.noted) continue;
        if (KORVEL_TRY(db::NoteReleaseOverride(
                ctx, tx,
                {.org_id = org, .component = ov.component, .ring = ov.ring, .noted_at = at})) > 0)
          notes.push_back(fmt::format(
              "the {} override {} on ring {} (from the removed `release target`) holds until {}, "
              "then the ring follows Korvel's release ladder",
              ov.component, ov.version, ov.ring, ladder::Date(ov.expires_at)));
      }
      return Ok();
    });
    if (!st) {
      failed.push_back(Error::Prefix("org " + org, st.error()));
      continue;
    }
    for (const std::string& n : notes) env.alertAs(ctx, id, "release.override", "", n);
  }
  if (failed.empty()) return Ok();
  return Fail(Error::Prefix("ladder-sync: the override reconcile", Error::Join(std::move(failed))));
}

void ladderStale(Env& env, const Context& ctx, LadderMirror& m) {
  const Time at = env.clock().Now();
  // An expiry equal to the current time already counts as expired. Clearing the mark here lets the
  // next expired ladder page at once, whenever the previous page was.
  if (m.version == 0 || !m.expires_at || *m.expires_at > at) {
    env.ringsState().ladderStalePaged = Time{};
    return;
  }
  // Set through the reference before the spacing test, so the mirror that syncLadder returns is
  // marked stale even in syncs that send no page.
  m.stale = true;
  // At most one page in 24 h while the ladder stays expired.
  if (env.ringsState().ladderStalePaged != Time{} &&
      at - env.ringsState().ladderStalePaged < std::chrono::hours(24))
    return;
  env.ringsState().ladderStalePaged = at;
  env.alertAs(ctx, std::nullopt, "release.ladder-stale", "",
              fmt::format("ladder v{} expired {}: devices are still offered its releases on their "
                          "signed dates (option C), but a newer ladder may be withheld; sign and "
                          "publish a newer ladder (korvel-release ladder-next --refresh)",
                          m.version, FormatRFC3339(*m.expires_at)));
}

void ringsAlarm(Env& env, const Context& ctx, const std::string& text, std::string_view kind) {
  const Time at = env.clock().Now();
  // Repeats are held back for an hour by their full text, not by kind. A different cause, or the
  // same cause with another mirrored version in its text, therefore alerts at once.
  if (auto it = env.ringsState().paged.find(text);
      it != env.ringsState().paged.end() && at - it->second < std::chrono::hours(1))
    return;
  env.ringsState().paged[text] = at;
  env.alertAs(ctx, std::nullopt, kind, "", text);
}

}  // namespace korvel::jobs
