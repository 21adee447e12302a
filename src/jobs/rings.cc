// The release rings sync: fetches the trust file, rings.json and
// ladder.json in one go, mirrors each rings version it accepts (versions
// only go up; a newer signed but not current one becomes a floor that
// makes nobody canary) and hands the ladder to the ladder sync.
#include "releasemanifest/rings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "core/release/rings_mirror.h"
#include "jobs/rings_state.h"
#include "jobs/runner.h"
#include "store/db/release_sync.h"
#include "store/store.h"

namespace korvel::jobs {
namespace rings {

namespace db = store::db;

// The version is checked again here, inside the transaction, because the caller read the mirror
// before the fetch and its lock covers one process only. If two instances both read v0 and the
// other stores v2 first, this one fails with "2 <= 2".
Status Write(const Context& ctx, store::Store& st, const core::RingsMirror& m,
             const releasemanifest::RingsFetched& f) {
  return st.InInstance(ctx, [&](store::Tx& tx) -> Status {
    int64_t stored = KORVEL_TRY(db::MaxRingsVersion(ctx, tx));
    if (stored >= m.version)
      return Fail(Error::Wrap(releasemanifest::ErrRingsBelowMirror,
                              fmt::format("{} <= {}", m.version, stored)));
    // Body and signature are stored as fetched, since ringsPass later compares the bytes of an
    // equal version. A floor has no expiry and is stored with the zero Time.
    return db::InsertRingMembership(ctx, tx,
                                    {.version = m.version,
                                     .doc = ToBytes(f.Body),
                                     .sig = ToBytes(f.Sig),
                                     .canary_orgs = m.canary_orgs,
                                     .canary_kids = m.canary_kids,
                                     .expires_at = m.expires_at.value_or(Time{})});
  });
}

// The rings mirror carries the ladder as JSON text, which a reader has to decode to see its
// fields.
json::RawJson Attach(const LadderMirror& l) { return {json::Marshal(l)}; }

}  // namespace rings

// The job needs only the error; SyncRingsNow runs the same sync and also returns the mirror.
Status RingsSync(Env& env, const Context& ctx) { return syncRings(env, ctx).err; }

RingsSynced SyncRingsNow(Env& env, const Context& ctx) { return syncRings(env, ctx); }

RingsSynced syncRings(Env& env, const Context& ctx) {
  // Without a source there is nothing to compare, so this returns before the lock and raises no
  // alarm.
  if (!env.rings().installed()) return {.mirror = {}, .err = Fail(kErrNoRingsSource)};
  MutexLock held(env.ringsState().mu);
  // A failed read doesn't end the sync here: the ladder is still handled, and the error is
  // reported further down.
  Result<core::MirroredRingsRead> read = core::ReadRingsMirror(ctx, *env.core().DB);
  const core::RingsMirror was = read ? read->mirror : core::RingsMirror{};
  // Ends a rings pass without a change: it raises the alarm and returns the old mirror with the
  // error. Wrapping `e` keeps its kind, so callers can still test for it with Is.
  auto refuse = [&](const Error& e) -> RingsSynced {
    env.ringsState().mu.AssertHeld();  // called only inside the sync, which holds it
    Error wrapped = Error::Wrapped(
        fmt::format("rings-sync: {} (mirror unchanged at v{})", e.text(), was.version), e);
    ringsAlarm(env, ctx, wrapped.text(), "release.rings-unverified");
    return {.mirror = was, .err = Fail(wrapped)};
  };

  Result<releasemanifest::RingsFetched> f = env.rings()->Fetch(ctx);
  if (!f) {
    RingsSynced out = refuse(f.error());
    // Without a fetch no new ladder can be judged, but the stored one may have gone stale
    // meanwhile, so it is still checked and returned.
    if (Result<LadderRead> l = ReadLadderMirror(ctx, *env.core().DB); l) {
      ladderStale(env, ctx, l->mirror);
      out.mirror.ladder = rings::Attach(l->mirror);
    }
    return out;
  }

  RingsSynced part;
  // `was` is at v0 here, and against that any version would look newer, even an old one. An
  // unreadable mirror therefore never reaches ringsPass.
  if (!read) {
    Error e = Error::Prefix("rings-sync: read the mirror", read.error());
    ringsAlarm(env, ctx, e.text(), "release.rings-unverified");
    part = {.mirror = {}, .err = Fail(e)};
  } else if (f->RingsErr) {
    part = refuse(*f->RingsErr);
  } else {
    part = ringsPass(env, ctx, read->doc, *f, refuse, was);
  }

  // Runs whatever became of the rings part, so a refused rings.json doesn't hold up the ladder.
  LadderSynced ladder = syncLadder(env, ctx, *f);
  part.mirror.ladder = rings::Attach(ladder.mirror);
  std::vector<Error> errs;
  if (!part.err) errs.push_back(part.err.error());
  if (!ladder.err) errs.push_back(ladder.err.error());
  // A single error is passed on as it is; two are joined, rings first.
  if (errs.size() == 1) part.err = Fail(errs[0]);
  if (errs.size() > 1) part.err = Fail(Error::Join(std::move(errs)));
  return part;
}

RingsSynced ringsPass(Env& env, const Context& ctx, const std::string& stored,
                      const releasemanifest::RingsFetched& f,
                      const std::function<RingsSynced(const Error&)>& refuse,
                      const core::RingsMirror& was) {
  const Time at = env.clock().Now();
  Result<releasemanifest::Rings> r =
      releasemanifest::VerifyRings(f.Body, f.Sig, &f.Trust, was.version, at);
  if (!r) {
    // Verification failed, so look at the signature alone. With v1 mirrored, an expired v3 goes on
    // to become a floor; once v3 is the floor, the same document is no longer newer and is
    // refused.
    Result<releasemanifest::Rings> signed_ = releasemanifest::SignedRings(f.Body, f.Sig, &f.Trust);
    if (!signed_ || signed_->version <= was.version) return refuse(r.error());
    // Correctly signed and newer, but not current: a floor that no older
    // document can pass, and that makes nobody canary.
    core::RingsMirror floor{.version = signed_->version,
                            .expires_at = std::nullopt,
                            .canary_orgs = {},
                            .canary_kids = {},
                            .changed = true};
    // Stored before the alarm, which says that the floor is mirrored. A failed write goes through
    // refuse and its alarm instead.
    if (Status st = rings::Write(ctx, *env.core().DB, floor, f); !st) return refuse(st.error());
    ringsAlarm(env, ctx,
               fmt::format("rings-sync: rings.json v{} is signed but not current ({}): mirrored as "
                           "a floor only (was v{}); nobody is canary",
                           floor.version, r.error().text(), was.version),
               "release.rings-unverified");
    return {.mirror = floor, .err = Ok()};
  }
  // An equal version passes verification, so the bytes decide: the same ones mean nothing to do,
  // others mean a version was reused.
  if (r->version == was.version) {
    if (f.Body == stored) return {.mirror = was, .err = Ok()};
    return refuse(Error::New(
        fmt::format("the store's v{} differs from the mirrored v{} bytes: refused (a new doc needs "
                    "a new version)",
                    r->version, was.version)));
  }
  // NonEmpty drops blank entries, so a blank id in the document never becomes a canary.
  core::RingsMirror m{.version = r->version,
                      .expires_at = r->Expires(),
                      .canary_orgs = releasemanifest::NonEmpty(r->canary.orgs),
                      .canary_kids = releasemanifest::NonEmpty(r->canary.devices),
                      .changed = true};
  if (Status st = rings::Write(ctx, *env.core().DB, m, f); !st) return refuse(st.error());
  Logf("rings-sync: rings.json v{} mirrored (was v{}): canary orgs [{}], devices [{}], expires {}",
       m.version, was.version, fmt::join(m.canary_orgs, " "), fmt::join(m.canary_kids, " "),
       FormatRFC3339(*m.expires_at));
  return {.mirror = m, .err = Ok()};
}

}  // namespace korvel::jobs
