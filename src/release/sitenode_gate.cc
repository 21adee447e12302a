/*
 * Verifies the site-node listing of this control's version, records it as a mark and publishes it
 * to readers. Tick drives each pass: verify does the fetch and the database checks, then Tick
 * compares file lists with the listing held in memory, swaps it in and calls checkPins. A failed
 * pass ends early and leaves the earlier listing current. Network and database work runs outside
 * mu_, which covers only short copies and swaps of the shared state.
 */
#include "release/sitenode_gate.h"

#include <fmt/format.h>

#include <set>

#include "base/gotext.h"
#include "base/mutex.h"
#include "core/core.h"
#include "releasemanifest/sitenode.h"
#include "store/db/release_marks.h"
#include "store/db/xact_lock.h"
#include "store/store.h"

namespace korvel::release {

const Error ErrNoSiteNodeListing =
    NewError("no release-verified site-node listing for this control");

namespace {

constexpr std::string_view kUnverified = "site-node.release-unverified";
constexpr std::string_view kRollback = "site-node.release-rollback";
constexpr std::string_view kPinUnlisted = "site-node.pin-unlisted";

// The org is part of the key, so two orgs with the same bad pin are alarmed separately. checkPins
// rebuilds the same key to forget an alarm, so both uses have to agree on its form.
std::string AlarmKey(std::string_view org, std::string_view kind, std::string_view text) {
  std::string k(org);
  k += '\0';
  k += kind;
  k += '\0';
  k += text;
  return k;
}

}  // namespace

void SiteNodeGate::orgAlarm(const Context& ctx, std::string_view org, std::string_view kind,
                            std::string_view text) {
  if (!alarms_.Take(AlarmKey(org, kind, text), Now())) return;
  if (Alert) Alert(ctx, org, kind, text);
}

// Fetches the release, then checks and records it in one transaction. It doesn't touch current_; a
// returned listing becomes visible only through Tick.
Result<SiteNodeGate::Verified> SiteNodeGate::verify(const Context& ctx) {
  // A development build such as 0.0.0-dev+abc stops here, before anything is fetched.
  if (!releasemanifest::ReleaseVersion(Version))
    return Fail(fmt::format("control {} is not a release build", Quote(Version)));
  if (!Fetch) return Fail("no release store configured");
  releasemanifest::Verified v = KORVEL_TRY(Fetch(ctx, Version));
  const releasemanifest::Manifest& m = v.manifest;
  releasemanifest::SiteNode sn = KORVEL_TRY(releasemanifest::SiteNodeOf(m));
  bool rollback = false;
  KORVEL_TRY(Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    // Taken before the marks are read, so of two instances verifying at once the second sees the
    // mark of the first.
    KORVEL_TRY(store::db::XactLock(ctx, tx, std::string("site-node-marks")));
    std::vector<store::db::SiteNodeMarkRow> rows =
        KORVEL_TRY(store::db::ListSiteNodeMarks(ctx, tx));
    std::vector<releasemanifest::SiteNodeMark> marks;
    // The floor is the highest recorded counter or the trust file's minimum, whichever is greater.
    // With no marks and a minimum of 2, counter 1 is refused; a counter equal to the floor passes,
    // as each repeated pass needs.
    int64_t floor = 0;
    for (const auto& r : rows) {
      marks.push_back({.Counter = r.counter,
                       .Version = r.version,
                       .Gateway = r.gateway_digest,
                       .Nat64 = r.nat64_digest});
      floor = std::max(floor, r.counter);
    }
    if (v.trust.min_counters)
      if (auto it = v.trust.min_counters->find(std::string(releasemanifest::kKindSiteNode));
          it != v.trust.min_counters->end())
        floor = std::max(floor, it->second);
    KORVEL_TRY(releasemanifest::CheckFloor(m, floor));
    // A recorded counter that comes back with other images is refused here, before the insert.
    rollback = KORVEL_TRY(releasemanifest::CheckSiteNodeMarks(m, marks));
    // A count of 0 means that the counter already has a row, which is the normal case from the
    // second pass on.
    int64_t inserted = KORVEL_TRY(store::db::InsertSiteNodeMark(ctx, tx,
                                                                {.counter = m.counter,
                                                                 .version = m.version,
                                                                 .gateway_digest = sn.Gateway,
                                                                 .nat64_digest = sn.Nat64,
                                                                 .role = Text(v.role),
                                                                 .rollback_of = m.rollback_of}));
    if (inserted > 0) return Ok();
    // Another instance recorded this counter since the read (or it stood
    // there already): the same listing passes, another one is refused.
    store::db::SiteNodeMarkRow got = KORVEL_TRY(store::db::GetSiteNodeMark(ctx, tx, m.counter));
    // Only the version and the two digests are compared. The mark holds no helper or host files,
    // so Tick has to compare those itself.
    if (got.version == m.version && got.gateway_digest == sn.Gateway &&
        got.nat64_digest == sn.Nat64)
      return Ok();
    return Fail(Error::Wrap(releasemanifest::ErrBelowFloor,
                            fmt::format("counter {} is recorded for {} ({}, {})", m.counter,
                                        got.version, got.gateway_digest, got.nat64_digest)));
  }));
  return Verified{.listing = {.Version = m.version,
                              .Counter = m.counter,
                              .Role = Text(v.role),
                              .Gateway = sn.Gateway,
                              .Nat64 = sn.Nat64,
                              .RollbackOf = m.rollback_of,
                              .Files = std::move(sn.Files),
                              .Host = std::move(sn.Host)},
                  .rollback = rollback};
}

void SiteNodeGate::Tick(const Context& ctx) {
  MutexLock tick(tickMu_);
  Result<Verified> v = verify(ctx);
  if (v) {
    std::shared_ptr<const core::SiteNodeListing> cur;
    {
      MutexLock lock(mu_);
      // Copying the pointer keeps the lock short. tickMu_ is held for the whole pass, so no other
      // pass can replace current_ before the comparison.
      cur = current_;
    }
    // Catches changed files under an unchanged counter, such as a helper of size 101 where counter
    // 3 had 100. It works only against a listing this process verified before; after a restart
    // there is none to compare with.
    if (cur && cur->Counter == v->listing.Counter &&
        (cur->Files != v->listing.Files || cur->Host != v->listing.Host))
      v = Fail(Error::Wrap(
          releasemanifest::ErrBelowFloor,
          fmt::format("counter {} now lists other helper or host files than the listing "
                      "verified earlier",
                      v->listing.Counter)));
  }
  {
    // The error is kept even while an older listing stays current, but Current reports it only
    // when there is no listing at all.
    MutexLock lock(mu_);
    if (v)
      lastErr_.reset();
    else
      lastErr_ = v.error();
  }
  // Returning here leaves current_ alone and skips the pin check for this pass.
  if (!v) {
    orgAlarm(
        ctx, "", kUnverified,
        fmt::format(
            "korvel-site-node {} is not release-verified: {}; site-node images stay as they were "
            "verified last",
            Version, v.error().text()));
    return;
  }
  // This has to come before the listing is moved into current_ below, since it reads the version
  // and rollback_of from it.
  if (v->rollback)
    orgAlarm(ctx, "", kRollback,
             fmt::format("korvel-site-node {} relists an image superseded earlier (rollback_of {})",
                         v->listing.Version, v->listing.RollbackOf));
  {
    MutexLock lock(mu_);
    // Each pass publishes a new immutable object, so a reader holding the previous pointer keeps a
    // consistent listing.
    current_ = std::make_shared<const core::SiteNodeListing>(std::move(v->listing));
  }
  checkPins(ctx);
}

// Compares each org's pin with all recorded gateway digests, raises alarms for unknown ones and
// clears those that no longer apply.
void SiteNodeGate::checkPins(const Context& ctx) {
  std::set<std::string> gateways;
  Status st = Core.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<store::db::SiteNodeMarkRow> rows =
        KORVEL_TRY(store::db::ListSiteNodeMarks(ctx, tx));
    // Starting from an empty set keeps the result right even if the callback is run more than
    // once.
    gateways.clear();
    for (const auto& r : rows) gateways.insert(r.gateway_digest);
    return Ok();
  });
  Result<std::map<std::string, std::string>> pins =
      st ? core::SiteNodePins(Core, ctx)
         : Result<std::map<std::string, std::string>>(Fail(st.error()));
  // A failed read of either the marks or the pins ends here with unlisted_ unchanged, so no open
  // alarm is cleared on missing data.
  if (!pins) {
    orgAlarm(ctx, "", kPinUnlisted,
             fmt::format("the site_node_image re-check couldn't read: {}", pins.error().text()));
    return;
  }
  std::map<std::string, std::string> open;
  for (const auto& [org, pin] : *pins) {
    // Superseded images count as listed. With a and then c recorded as gateways, a pin on a is
    // fine, while one on the NAT64 image b is reported.
    if (gateways.contains(pin)) continue;
    std::string text = fmt::format(
        "site_node_image {} was never a listed korvel-site-node gateway image: re-pin with `korvel "
        "org set --key "
        "site_node_image` to the listed one (`korvel edge site-node show`)",
        pin);
    // Noted as open even when the alarm memory suppresses the sending, so that it can be cleared
    // later.
    open[org] = text;
    orgAlarm(ctx, org, kPinUnlisted, text);
  }
  std::map<std::string, std::string> before;
  {
    MutexLock lock(mu_);
    // open is copied, not moved, because the loop below still compares against it.
    before = std::exchange(unlisted_, open);
  }
  for (const auto& [org, old] : before) {
    auto it = open.find(org);
    // The same org with the same text is still open. A changed bad pin has another text, so its
    // old alarm is cleared although a new one was raised.
    if (it != open.end() && it->second == old) continue;
    // Without forgetting, an org that returned to the same bad pin soon after would raise no
    // alarm.
    alarms_.Forget(AlarmKey(org, kPinUnlisted, old));
    if (Clear) Clear(ctx, org, kPinUnlisted, old);
  }
}

// A listing verified earlier wins over a later error; failures surface only while none has ever
// been verified.
Result<std::shared_ptr<const core::SiteNodeListing>> SiteNodeGate::Current() const {
  MutexLock lock(mu_);
  if (current_) return current_;
  // Joining both errors lets callers match either ErrNoSiteNodeListing or the cause with Is, while
  // the text shows both.
  if (lastErr_)
    return Fail(Error::Wrapped(ErrNoSiteNodeListing.text() + ": " + lastErr_->text(),
                               Error::Join({ErrNoSiteNodeListing, *lastErr_})));
  return Fail(ErrNoSiteNodeListing);
}

void SiteNodeGate::Run(const Context& ctx, Duration period) {
  // The first pass runs at once, so a listing needn't wait a full period after start.
  Tick(ctx);
  // The ticker ends with the context.
  while (SleepFor(ctx, period)) Tick(ctx);
}

}  // namespace korvel::release
