/*
 * Turns a check-in into what the device is answered with. AnswerCheckin lets Checkin finish its
 * transaction first, maps the standing to an outcome in a fixed order, and for an active device
 * goes on to its TLS requests, Deliver and UpdateTargets. These run after the check-in is
 * recorded, so a failure in them doesn't undo the record. Deliver stands on its own: it needs just
 * a device row, the caps and what the device holds.
 */
#include "core/fleet/checkin_answer.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "core/core.h"
#include "core/docs/render.h"
#include "core/docs/seal.h"
#include "core/fleet/issue.h"
#include "core/org/settings.h"
#include "core/ports/releases.h"
#include "core/render/snapshot.h"
#include "protocol/answers.h"

namespace korvel::core {

namespace checkin_answer_detail {

constexpr std::string_view kCodeNotFound = "not_found";

// A pending device's answer: when it holds an older epoch and the render
// reads, the org's trust document.
std::vector<Bytes> pendingDocs(Core& c, const Context& ctx, const OrgID& org,
                               const protocol::CheckinReq& req, const store::db::Device& dev) {
  std::vector<Bytes> docs;
  Snapshot snap;
  Result<DeviceID> id = ids::Known<DeviceID>("device id", dev.id);
  // The order of the tests matters: snap is filled by RenderDevice, so its epoch may be compared
  // only after that succeeded. A device holding epoch 4 against a rendered 5 gets one document. A
  // failure gives an empty list, not an error.
  if (id && RenderDevice(c, ctx, org, *id, req.caps, snap) && req.have.trust < snap.TrustEpoch)
    docs.push_back(snap.TrustEnv);
  return docs;
}

}  // namespace checkin_answer_detail

Answered<Delivery> Deliver(Core& c, const Context& ctx, const OrgID& org,
                           const std::vector<std::string>& caps, const store::db::Device& device,
                           const protocol::Have& have) {
  Result<DeviceID> id = ids::Known<DeviceID>("device id", device.id);
  if (!id) return {.answer = {}, .err = Fail(id.error())};
  // Only an active device can get a certificate here; a device in another state goes straight to
  // the render.
  if (device.status == DeviceStatus::kActive) {
    Result<IssueDecision> decision = DecideIssue(c, ctx, org, device);
    if (!decision) return {.answer = {}, .err = Fail(decision.error())};
    if (decision->Need) {
      // Issuing comes before the render so that the render reads what the issue left behind.
      if (auto issued = Issue(c, ctx, org, device, *decision); !issued)
        return {.answer = {.status = device.status}, .err = Fail(IssueFailure(issued.error()))};
    }
  }
  Snapshot snap;
  if (Status st = RenderDevice(c, ctx, org, *id, caps, snap); !st)
    return {.answer = {}, .err = Fail(st.error())};

  // Taken from the render, not from the device passed in, which was loaded in an earlier
  // transaction and may be out of date.
  Delivery out{.status = snap.Device.status};
  if (have.trust < snap.TrustEpoch) out.docs.push_back(snap.TrustEnv);
  Result<std::vector<Bytes>> sealed = SealDocs(c, ctx, snap, have);
  if (!sealed) return {.answer = {}, .err = Fail(sealed.error())};
  for (Bytes& env : *sealed) out.docs.push_back(std::move(env));

  // The machine picks its next time from these; control adds no jitter.
  out.next =
      protocol::Next{.checkin_s = SettingInt(snap.Settings, "checkin_interval_s", kDefaultCheckinS),
                     .jitter_s = SettingInt(snap.Settings, "checkin_jitter_s", kDefaultJitterS),
                     .watch = std::ranges::find(caps, "watch.v1") != caps.end()};
  return {.answer = std::move(out), .err = Ok()};
}

std::optional<protocol::Update> UpdateTargets(Core& c, const Context& ctx, const OrgID& org,
                                              Time now, const store::db::Device& device) {
  Result<DeviceOffers> offers = c.Releases->ResolveDevice(ctx, *c.DB, org, now, device);
  // Updates are an extra: a resolution that fails leaves them out, and the check-in is answered
  // all the same.
  if (!offers) return std::nullopt;
  protocol::Update up;
  for (const auto& [component, offer] : offers->offers) {
    // A non-empty withheld marks an offer that must not reach the device.
    if (!offer.withheld.empty()) continue;
    protocol::UpdateTarget target{.target = offer.version, .manifest_url = offer.manifest_url};
    (component == "agent" ? up.agent : up.dadaze) = std::move(target);
  }
  // When no offer was left to pass on, the answer has no update at all rather than an empty one.
  if (!up.agent && !up.dadaze) return std::nullopt;
  return up;
}

Answered<CheckinAnswer> AnswerCheckin(Core& c, const Context& ctx, const CheckinCall& call) {
  namespace detail = checkin_answer_detail;
  Result<Standing> got = Checkin(c, ctx, call);
  if (!got) return {.answer = {}, .err = Fail(got.error())};
  const Standing& st = *got;

  // Tested first because ReadStanding settles moved before it looks for the device: a key with no
  // row here still learns that the org has moved.
  if (st.moved)
    return {.answer = {.outcome = CheckinOutcome::kMoved, .epoch = st.epoch}, .err = Ok()};
  if (st.forgotten) return {.answer = {.outcome = CheckinOutcome::kForgotten}, .err = Ok()};
  // Comes before the leaving test, so a key with no device gets the error in a leaving org too,
  // and dev below is a real row.
  if (!st.found)
    return {.answer = {}, .err = Fail(protocol::Errf(detail::kCodeNotFound, "unknown device"))};
  const store::db::Device& dev = st.dev;
  if (st.leaving)
    return {.answer = {.outcome = CheckinOutcome::kSuspended, .dev = dev.id}, .err = Ok()};

  const OrgID& org = call.org;
  CheckinAnswer out{.status = dev.status, .dev = dev.id};
  // This is the status after recording: a device that this very check-in turned dormant gets no
  // delivery and falls through to the bare status at the end.
  if (dev.status == DeviceStatus::kActive) {
    const protocol::CheckinReq& req = call.req;
    // Most check-ins carry no TLS request: then there is nothing to record,
    // and no transaction to spend on it.
    if (req.tls_csr || !req.tls_csrs.empty()) {
      Result<bool> tls = RecordTLSCSRs(c, ctx, org, req.tls_csr, req.tls_csrs, dev);
      if (!tls) return {.answer = {}, .err = Fail(tls.error())};
    }
    Answered<Delivery> d = Deliver(c, ctx, org, req.caps, dev, req.have);
    // Passes on just the status, which Deliver sets beside an issue failure and leaves empty
    // beside its other failures.
    if (!d.err) return {.answer = {.status = d.answer.status}, .err = std::move(d.err)};
    out.status = d.answer.status;
    out.docs = std::move(d.answer.docs);
    out.next = d.answer.next;
    // Reads the clock again, as time has passed since the check-in was recorded.
    out.update = UpdateTargets(c, ctx, org, call.now(), dev);
    return {.answer = std::move(out), .err = Ok()};
  }
  if (dev.status == DeviceStatus::kPending)
    out.docs = detail::pendingDocs(c, ctx, org, call.req, dev);
  return {.answer = std::move(out), .err = Ok()};
}

}  // namespace korvel::core
