/*
 * Turns the pinned edge release into an adopted image or a rollout, and serves the digest that new
 * placements get. Tick and Start share one path: read the marks, let check fetch and verify the
 * release against them, compare digests, then record a mark. That first read takes no lock, so
 * adopt and the step built by markStep lock the marks and compare the counter again before
 * inserting. Tick turns a release that fails verification into an alarm, while Start returns the
 * refusal to its caller.
 */
#include "release/gate.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/mutex.h"
#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/release_marks.h"
#include "store/store.h"

namespace korvel::release {

namespace {

constexpr std::string_view kEdgeUnverified = "edge.release-unverified";
constexpr std::string_view kEdgeRollback = "edge.release-rollback";
// Stands as the actor on marks and rollouts that Tick starts; Start passes its caller's actor, so
// the rows tell the two apart.
constexpr std::string_view kGateActor = "system:release:control-edge";

// Keeps the order of ListEdgeMarks: Tick takes the last element as the latest attempt.
Result<std::vector<releasemanifest::Mark>> Marks(const Context& ctx, store::Tx& tx) {
  std::vector<store::db::EdgeMarkRow> rows = KORVEL_TRY(store::db::ListEdgeMarks(ctx, tx));
  std::vector<releasemanifest::Mark> out;
  for (auto& r : rows)
    out.push_back(
        {.Counter = r.counter, .Version = r.version, .Digest = r.digest, .Outcome = r.outcome});
  return out;
}

// Locks the marks against other writers; the highest counter.
Result<int64_t> LockMarks(const Context& ctx, store::Tx& tx) {
  // The lock has to come before the maximum is read. Otherwise another writer could insert a
  // higher counter between this read and the caller's insert in the same transaction.
  KORVEL_TRY(store::db::LockEdgeMarks(ctx, tx));
  return store::db::MaxEdgeMarkCounter(ctx, tx);
}

// Tick and Start both use this text, so a rollback reported by one has the same alarm key when the
// other meets it.
std::string RollbackText(const releasemanifest::Manifest& m) {
  return fmt::format("edge {} relists {}, superseded earlier (rollback_of {})", m.version,
                     releasemanifest::Digest(m), m.rollback_of);
}

}  // namespace

void Gate::alarm(const Context& ctx, std::string_view kind, std::string_view text) {
  // The text is part of the key, so a new reason of the same kind counts as a new alarm. The NUL
  // keeps kind and text from running together.
  std::string key(kind);
  key += '\0';
  key += text;
  // The alarm is taken from the memory before Alert is looked at, so it counts as raised even when
  // no Alert is set.
  if (!alarms_.Take(key, Now())) return;
  if (Alert) Alert(ctx, "", kind, text);
}

// Empty until a check has fetched a trust file with a readable expiry; a later failed fetch leaves
// the earlier value in place.
std::optional<Time> Gate::TrustExpiry() const {
  MutexLock lock(mu_);
  return trustExpiry_;
}

// Fails on the first of fetch, counter floor or marks that refuses, and otherwise returns the
// manifest and whether it is a rollback. It writes no mark.
Result<Gate::checked> Gate::check(const Context& ctx, std::string_view version,
                                  const std::vector<releasemanifest::Mark>& marks) {
  if (!Fetch) return Fail("no release store configured");
  releasemanifest::Verified v = KORVEL_TRY(Fetch(ctx, version));
  // Stored before the floor and mark checks, so a release refused by those still updates the
  // expiry. An unreadable date is skipped and keeps the old value.
  if (Result<Time> exp = ParseRFC3339(v.trust.expires_at)) {
    MutexLock lock(mu_);
    trustExpiry_ = *exp;
  }
  // The floor is the highest of the configured minimum, every recorded counter and the trust
  // file's minimum for the edge kind. With a minimum of 0, marks 5 and 6 and no trust entry it is
  // 6, so counter 5 fails. A counter equal to the floor passes here, which lets Start repeat a
  // release.
  int64_t floor = Pin.MinCounter;
  for (const auto& m : marks) floor = std::max(floor, m.Counter);
  if (v.trust.min_counters)
    if (auto it = v.trust.min_counters->find(std::string(releasemanifest::kKindEdge));
        it != v.trust.min_counters->end())
      floor = std::max(floor, it->second);
  KORVEL_TRY(releasemanifest::CheckFloor(v.manifest, floor));
  bool rollback = KORVEL_TRY(releasemanifest::CheckMarks(v.manifest, marks));
  return checked{.manifest = std::move(v.manifest), .rollback = rollback};
}

// The step runs inside StartRollout, while ctx is alive.
edge::placement::MarkStep Gate::markStep(const Context& ctx, const releasemanifest::Manifest& m,
                                         std::string actor, bool allow_equal) {
  // The manifest and actor are copied into the step; only ctx is held by reference.
  return [&ctx, m, actor = std::move(actor), allow_equal](store::Tx& tx,
                                                          int64_t rollout_id) -> Status {
    int64_t top = KORVEL_TRY(LockMarks(ctx, tx));
    // With top at 3, counter 2 is refused for everyone. Counter 3 is refused for Tick, which
    // passes allow_equal as false, but accepted for Start, which passes true.
    if (m.counter < top || (m.counter == top && !allow_equal))
      return Fail(core::Refusef(
          "edge {} (counter {}) is no longer newer than the last attempt (counter {})", m.version,
          m.counter, top));
    return store::db::InsertEdgeMark(ctx, tx,
                                     {.counter = m.counter,
                                      .version = m.version,
                                      .digest = releasemanifest::Digest(m),
                                      .outcome = "started",
                                      .rollout_id = rollout_id,
                                      .rollback_of = m.rollback_of,
                                      .actor = actor});
  };
}

// Returns an error only when the store, the adoption or the rollout fails for a reason other than
// a refusal. An unverified release is an alarm and Ok.
Status Gate::Tick(const Context& ctx) {
  MutexLock tick(tickMu_);
  if (Pin.Version.empty()) {
    alarm(ctx, kEdgeUnverified,
          "control-edge has no release version: no edge rollout can start, and with no verified "
          "image new "
          "placements are refused");
    return Ok();
  }
  std::vector<releasemanifest::Mark> marks;
  int64_t running = 0;
  // Both values come from one transaction, but they can be stale by the time they are used. They
  // only spare needless work; the locked checks later decide.
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    marks = KORVEL_TRY(Marks(ctx, tx));
    running = KORVEL_TRY(store::db::CountRunningRollouts(ctx, tx));
    return Ok();
  }));
  Result<checked> ch = check(ctx, Pin.Version, marks);
  if (!ch) {
    alarm(
        ctx, kEdgeUnverified,
        fmt::format(
            "edge {} (control-edge) is not release-verified: {}; keeping the last verified image, "
            "starting nothing",
            Pin.Version, ch.error().text()));
    return Ok();
  }
  const std::string digest = releasemanifest::Digest(ch->manifest);
  // Without this match the gate would roll out an image other than the one control-edge was
  // configured with, even though the release itself verified.
  if (digest != Pin.Image) {
    alarm(ctx, kEdgeUnverified,
          fmt::format(
              "control-edge's image {} is not the digest edge {} lists ({}); starting nothing",
              Pin.Image, Pin.Version, digest));
    return Ok();
  }
  // Attempted already (whatever came of it), or an attempt is under way.
  if ((!marks.empty() && marks.back().Counter >= ch->manifest.counter) || running > 0) return Ok();
  // Raised before anything is written, so the alarm goes out even if the adoption or rollout then
  // fails.
  if (ch->rollback) alarm(ctx, kEdgeRollback, RollbackText(ch->manifest));
  Result<bool> adopted = adopt(ctx, *ch);
  if (!adopted) return Fail(adopted.error());
  if (*adopted) return Ok();
  // Reached when adopt wrote nothing. Batch 0 leaves the size to the default.
  core::Answered<edge::placement::Rollout> r =
      edge::placement::StartRollout(ctx, Core, digest, 0, kGateActor,
                                    markStep(ctx, ch->manifest, std::string(kGateActor), false));
  // A refusal is an expected outcome here, for example when another instance recorded the counter
  // after the read above, so it isn't passed on as an error.
  if (!r.err && !Is(r.err.error(), core::kErrRefused)) return Fail(r.err.error());
  return Ok();
}

// Writes a "done" mark directly when no placement is unsettled for this digest, so no rollout is
// needed. False means nothing was written and Tick should try a rollout.
Result<bool> Gate::adopt(const Context& ctx, const checked& ch) {
  const releasemanifest::Manifest& m = ch.manifest;
  const std::string digest = releasemanifest::Digest(m);
  bool adopted = false;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    int64_t top = KORVEL_TRY(LockMarks(ctx, tx));
    int64_t unsettled = KORVEL_TRY(store::db::CountEdgeUnsettled(ctx, tx, digest));
    // If the counter is no longer newer, this returns false too, and the step in StartRollout then
    // refuses it under the same comparison.
    if (unsettled != 0 || m.counter <= top) return Ok();
    KORVEL_TRY(store::db::InsertEdgeMark(ctx, tx,
                                         {.counter = m.counter,
                                          .version = m.version,
                                          .digest = digest,
                                          .outcome = "done",
                                          .rollout_id = std::nullopt,
                                          .rollback_of = m.rollback_of,
                                          .actor = std::string(kGateActor)}));
    adopted = true;
    return Ok();
  }));
  if (!adopted) return false;
  // Marks belong to the instance and the audit line to the edge org, hence a second transaction.
  // The mark is committed by then, so an error from here on doesn't undo the adoption.
  std::string org = KORVEL_TRY(edge::placement::EdgeOrgID(ctx, Core));
  KORVEL_TRY(Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    core::Audit(
        ctx, tx, kGateActor, "edge.release.adopt", m.version,
        boost::json::value(boost::json::object{{"digest", digest}, {"counter", m.counter}}));
    return Ok();
  }));
  return true;
}

Result<std::string> Gate::CurrentImage(const Context& ctx) {
  std::string digest;
  Status st = Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    digest = KORVEL_TRY(store::db::CurrentEdgeImage(ctx, tx));
    return Ok();
  });
  if (st) return digest;
  // Only a missing row means that no release is current; other store errors are returned as they
  // are and raise no alarm.
  if (!Is(st.error(), store::kErrNoRows)) return Fail(st.error());
  alarm(ctx, kEdgeUnverified,
        "no release-verified edge image yet: new placements are refused (existing ones are "
        "untouched)");
  return Fail(edge::placement::kErrNoReleaseImage);
}

Result<edge::placement::Rollout> Gate::Start(const Context& ctx, std::string_view version,
                                             std::string_view image, int64_t batch,
                                             std::string_view actor) {
  // An empty version means the pinned one, and the digest comparison with Pin.Image below then
  // applies to it as well.
  std::string v(version.empty() ? std::string_view(Pin.Version) : version);
  if (v.empty())
    return Fail(core::Refusef("no release version: control-edge has none and none was given"));
  std::vector<releasemanifest::Mark> marks;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    marks = KORVEL_TRY(Marks(ctx, tx));
    return Ok();
  }));
  Result<checked> ch = check(ctx, v, marks);
  // Every failure of check becomes a refusal here, a failed fetch included, with the cause kept in
  // the text.
  if (!ch) return Fail(core::Refusef("edge {} is not release-verified: {}", v, ch.error().text()));
  const std::string digest = releasemanifest::Digest(ch->manifest);
  // The image is optional; when given, it has to equal the digest the verified manifest lists.
  if (!image.empty() && image != digest)
    return Fail(core::Refusef("{} is not the digest edge {} lists ({})", image, v, digest));
  // Applies only when the pinned version is requested. Another version has no configured image to
  // compare with.
  if (v == Pin.Version && Pin.Image != digest)
    return Fail(core::Refusef("control-edge's image {} is not the digest edge {} lists ({})",
                              Pin.Image, v, digest));
  if (ch->rollback) alarm(ctx, kEdgeRollback, RollbackText(ch->manifest));
  // A rollout whose audit line failed stands; its error is the answer.
  core::Answered<edge::placement::Rollout> r = edge::placement::StartRollout(
      ctx, Core, digest, batch, actor, markStep(ctx, ch->manifest, std::string(actor), true));
  if (!r.err) return Fail(r.err.error());
  return std::move(r.answer);
}

}  // namespace korvel::release
