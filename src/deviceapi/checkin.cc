#include "deviceapi/checkin.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/docs/render.h"
#include "core/docs/seal.h"
#include "core/docs/tls.h"
#include "core/fleet/checkin.h"
#include "core/fleet/issue.h"
#include "core/org/settings.h"
#include "core/people/legal.h"
#include "core/ports/releases.h"
#include "core/render/snapshot.h"
#include "core/service/audit.h"
#include "core/service/clientip.h"
#include "deviceapi/enroll.h"
#include "deviceapi/frame.h"
#include "deviceapi/server.h"
#include "deviceapi/tech.h"
#include "protocol/layout.h"
#include "store/store.h"

namespace korvel::deviceapi {

namespace checkin_detail {

using protocol::kCodePolicyDenied;

constexpr std::string_view kCodeNotFound = "not_found";

OpAnswer refused(Error e) { return {.answer = {}, .err = Fail(std::move(e))}; }

// The checks of a found device's report that the device API makes before
// the core records it: the agent's layout for the device's kind, then the
// legal acceptances.
Status checkReport(const protocol::Verified& v, const protocol::CheckinReq& req,
                   const store::db::Device& dev) {
  if (Status lay = protocol::CheckLayout(req.agent, Text(dev.kind)); !lay)
    return Fail(protocol::Errf(kCodePolicyDenied, "{}", lay.error().text()));
  return checkAccepted(req.accepted, v.Common.ts, Text(dev.kind));
}

// The answer of a device that is pending approval: its id and, when it
// holds an older epoch and the render reads, the org's trust document.
protocol::Resp pendingAnswer(Server& s, const Context& ctx, std::string_view org,
                             const protocol::CheckinReq& req, const store::db::Device& dev) {
  protocol::Resp resp{.status = "pending", .dev = dev.id};
  core::Snapshot snap;
  if (core::RenderDevice(*s.Core, ctx, org, dev.id, req.caps, snap) &&
      req.have.trust < snap.TrustEpoch)
    resp.docs.push_back({std::string(AsText(snap.TrustEnv))});
  return resp;
}

}  // namespace checkin_detail

OpAnswer deliver(Server& s, const Context& ctx, std::string_view org,
                 const std::vector<std::string>& caps, const store::db::Device& device,
                 const protocol::Have& have) {
  core::Core& c = *s.Core;
  if (device.status == DeviceStatus::kActive) {
    Result<core::IssueDecision> decision = core::DecideIssue(c, ctx, org, device);
    if (!decision) return checkin_detail::refused(decision.error());
    if (decision->Need) {
      if (auto issued = core::Issue(c, ctx, org, device, *decision); !issued)
        return {.answer = {.status = Text(device.status)},
                .err = Fail(protocol::Errf(protocol::kCodePolicyDenied, "issue: {}",
                                           issued.error().text()))};
    }
  }
  core::Snapshot snap;
  if (Status st = core::RenderDevice(c, ctx, org, device.id, caps, snap); !st)
    return checkin_detail::refused(st.error());

  protocol::Resp resp{.status = Text(snap.Device.status), .dev = device.id};
  if (have.trust < snap.TrustEpoch) resp.docs.push_back({std::string(AsText(snap.TrustEnv))});
  Result<std::vector<Bytes>> sealed = core::SealDocs(c, ctx, snap, have);
  if (!sealed) return checkin_detail::refused(sealed.error());
  for (const Bytes& env : *sealed) resp.docs.push_back({std::string(AsText(env))});

  // The machine picks its next time from these; control adds no jitter.
  resp.next = protocol::Next{
      .checkin_s = core::SettingInt(snap.Settings, "checkin_interval_s", kDefaultCheckinS),
      .jitter_s = core::SettingInt(snap.Settings, "checkin_jitter_s", kDefaultJitterS),
      .watch = std::ranges::find(caps, "watch.v1") != caps.end()};
  return {.answer = std::move(resp), .err = Ok()};
}

std::optional<protocol::Update> update(Server& s, const Context& ctx, std::string_view org,
                                       const store::db::Device& device) {
  Result<core::DeviceOffers> offers =
      s.Core->Releases->ResolveDevice(ctx, *s.Core->DB, org, now(s), device);
  if (!offers) return std::nullopt;
  protocol::Update up;
  for (const auto& [component, offer] : offers->offers) {
    if (!offer.withheld.empty()) continue;
    protocol::UpdateTarget target{.target = offer.version, .manifest_url = offer.manifest_url};
    (component == "agent" ? up.agent : up.dadaze) = std::move(target);
  }
  if (!up.agent && !up.dadaze) return std::nullopt;
  return up;
}

OpAnswer checkin(Server& s, const Context& ctx, const protocol::Verified& v,
                 const net::Request& r) {
  protocol::CheckinReq req;
  if (!json::Unmarshal(AsText(v.Body), &req))
    return checkin_detail::refused(protocol::Errf(protocol::kCodePolicyDenied, "body"));
  if (req.events.size() > kMaxCheckinEvents)
    return checkin_detail::refused(
        protocol::Errf(protocol::kCodePolicyDenied, "at most {} events", kMaxCheckinEvents));
  if (req.tls_csrs.size() > core::kMaxTLSCSRs)
    return checkin_detail::refused(
        protocol::Errf(protocol::kCodePolicyDenied, "at most {} tls_csrs", core::kMaxTLSCSRs));
  if (Status carried = protocol::CheckCarried(req.home_statement, req.home_trust, req.client);
      !carried)
    return checkin_detail::refused(carried.error());

  if (!req.tech_mint.empty()) {
    if (!req.accepted.empty())
      return checkin_detail::refused(
          protocol::Errf(protocol::kCodePolicyDenied, "accepted: not on a tech check-in"));
    if (Status lay = protocol::CheckLayout(req.agent, "endpoint"); !lay)
      return checkin_detail::refused(
          protocol::Errf(protocol::kCodePolicyDenied, "{}", lay.error().text()));
    return techCheckin(s, ctx, v, req);
  }

  const std::string& org = v.Common.org;
  Result<core::Standing> got = core::Checkin(
      *s.Core, ctx,
      {.org = org,
       .kid = v.Env.kid,
       .req = req,
       .client_ip = core::RequestClientIP(r),
       .now = [&] { return now(s); },
       .verify = counterCheck(s, ctx, v),
       .check =
           [&](const store::db::Device& dev) { return checkin_detail::checkReport(v, req, dev); }});
  if (!got) return checkin_detail::refused(got.error());
  const core::Standing& st = *got;

  if (st.moved) return {.answer = {.status = "moved", .epoch = st.epoch}, .err = Ok()};
  if (st.forgotten) return {.answer = {.status = "forgotten"}, .err = Ok()};
  if (!st.found)
    return checkin_detail::refused(protocol::Errf(checkin_detail::kCodeNotFound, "unknown device"));
  const store::db::Device& dev = st.dev;
  if (st.leaving) return {.answer = {.status = "suspended", .dev = dev.id}, .err = Ok()};
  if (dev.status == DeviceStatus::kActive) {
    // Most check-ins carry no TLS request: then there is nothing to record,
    // and no transaction to spend on it.
    if (req.tls_csr || !req.tls_csrs.empty()) {
      Result<bool> tls = core::RecordTLSCSRs(*s.Core, ctx, org, req.tls_csr, req.tls_csrs, dev);
      if (!tls) return checkin_detail::refused(tls.error());
    }
    OpAnswer out = deliver(s, ctx, org, req.caps, dev, req.have);
    if (!out.err) return out;
    out.answer.update = update(s, ctx, org, dev);
    return out;
  }
  if (dev.status == DeviceStatus::kPending)
    return {.answer = checkin_detail::pendingAnswer(s, ctx, org, req, dev), .err = Ok()};
  return {.answer = {.status = Text(dev.status), .dev = dev.id}, .err = Ok()};
}

}  // namespace korvel::deviceapi
