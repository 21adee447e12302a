// Home notices: at the home, the current answer for every (key, person,
// asking org, kind) it answered signed afresh and pushed to the asking org
// on a change, a purge or the daily re-send; at the asking org, the notice
// verified against the home's registry-anchored trust document, kept as the
// home's newest word and acted on.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/core.h"
#include "core/home/homenotice_apply.h"
#include "core/identity/homeof.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "fedtrust/fedtrust.h"
#include "grants/errors.h"
#include "grants/home_client.h"
#include "net/client.h"
#include "protocol/envelope.h"
#include "signer/home/sign_home_approval.h"
#include "store/db/homeapproval.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::grants::HomeResp);

namespace korvel::grants {

namespace db = store::db;
using std::chrono::hours;
using std::chrono::seconds;

namespace homenotice_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The body of a home notice: a plain JSON object, both members always
// written.
struct HomeNoticeReq {
  Bytes signed_;
  Bytes trust;
};
BOOST_DESCRIBE_STRUCT(HomeNoticeReq, (), (signed_, trust))

// The status of a signed answer, or empty when it doesn't read.
std::optional<HomeStatus> noticeStatus(std::span<const uint8_t> signed_) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(signed_, kDocLimit);
  if (!env) return std::nullopt;
  Result<Bytes> body = env->Body();
  if (!body) return std::nullopt;
  Result<protocol::HomeApproval> a = protocol::ParseHomeApproval(AsText(*body));
  if (!a) return std::nullopt;
  Result<HomeStatus> status = ParseEnum<HomeStatus>(a->status);
  if (!status) return std::nullopt;
  return *status;
}

// "%w: %w" on both errors.
Error bothOf(const Error& outer, const Error& inner) {
  return Error::Typed(outer.text() + ": " + inner.text(), 0, {outer, inner});
}

// The home's failure to list the orgs it answered, as a notice logs it and
// as a purge answers it.
void logUnlisted(const OrgID& home, const Error& err) {
  LogRecord("WARN", "grants: listing the orgs a home answered: " + err.text(),
            {{"org", home.Text()}});
}

Error purgeUnlisted(const OrgID& home, const Error& err) {
  return Error::Wrapped(fmt::format("listing the orgs {} answered: {}", home, err.text()), err);
}

// A home notice's body read: the request and the notice's approval as it
// says (unverified); else the refusal of the first check it fails.
std::optional<HomeClient::HomeReply> openNotice(std::string_view body, HomeNoticeReq& req,
                                                protocol::HomeApproval& peek) {
  using HomeReply = HomeClient::HomeReply;
  auto refuse = [](int status, std::string text) {
    return HomeReply{.status = status, .error = std::move(text)};
  };
  if (body.size() > kDocLimit) return refuse(400, "bad body");
  if (!json::Unmarshal(body, &req) || req.signed_.empty() || req.trust.empty())
    return refuse(400, "a home notice carries the signed notice and the home's trust doc");
  Result<protocol::Envelope> env = protocol::ParseEnvelope(req.signed_, kDocLimit);
  Result<Bytes> raw = env ? env->Body() : Result<Bytes>(Fail(env.error()));
  Result<protocol::HomeApproval> read = raw ? protocol::ParseHomeApproval(AsText(*raw))
                                            : Result<protocol::HomeApproval>(Fail(raw.error()));
  if (!read || read->home.empty()) return refuse(400, "bad notice");
  peek = std::move(*read);
  return std::nullopt;
}

}  // namespace homenotice_cc

using homenotice_cc::HomeNoticeReq;
using homenotice_cc::logUnlisted;
using homenotice_cc::openNotice;
using homenotice_cc::purgeUnlisted;

Result<std::vector<db::HomeApprovalsIssued>> HomeClient::issuedPairsErr(
    const Context& ctx, const OrgID& home, const std::optional<KeyID>& kid,
    const std::optional<PersonID>& user) {
  std::vector<db::HomeApprovalsIssued> pairs;
  KORVEL_TRY(Core->DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    if (!kid)
      pairs = KORVEL_TRY(db::ListHomeApprovalsIssued(ctx, tx, home));
    else
      pairs = KORVEL_TRY(
          db::ListHomeApprovalsIssuedByKid(ctx, tx, {.org_id = home, .kid = kid->Text()}));
    return Ok();
  }));
  if (user)
    std::erase_if(pairs,
                  [&](const db::HomeApprovalsIssued& p) { return p.user_id != user->Text(); });
  return pairs;
}

std::vector<db::HomeApprovalsIssued> HomeClient::issuedPairs(const Context& ctx, const OrgID& home,
                                                             const std::optional<KeyID>& kid,
                                                             const std::optional<PersonID>& user) {
  Result<std::vector<db::HomeApprovalsIssued>> pairs = issuedPairsErr(ctx, home, kid, user);
  if (pairs) return std::move(*pairs);
  logUnlisted(home, pairs.error());
  return {};
}

Result<std::optional<HomeStatus>> HomeClient::sendHomeNotice(const Context& ctx, bool resend,
                                                             const db::HomeApprovalsIssued& pair) {
  if (!home_signer_->Signs(ctx)) return Fail(core::kErrSignedHomeUnavailable);
  Result<Bytes> signed_ = signHome(ctx, signer::SignHomeApprovalReq{.home = pair.org_id.Text(),
                                                                    .aud = pair.aud,
                                                                    .kid = NamedKey(pair.kid),
                                                                    .sub = pair.user_id,
                                                                    .kind = pair.kind});
  if (!signed_) return Fail(homenotice_cc::bothOf(kErrHomeSignerNoNotice, signed_.error()));
  std::optional<HomeStatus> status = homenotice_cc::noticeStatus(*signed_);
  // The daily re-send leaves approvals to the asking org's own renewals.
  if (resend && status == HomeStatus::kApproved) return status;
  OrgID home = KORVEL_TRY(ids::Known<OrgID>("org", pair.org_id));
  Result<Bytes> trust = fed_.currentTrust(ctx, home);
  if (!trust) return Fail(trust.error());
  Result<RegOrg> reg = fed_.registryOrg(ctx, NamedOrg(pair.aud));
  if (!reg) return Fail(reg.error());
  Result<HomeBase> base = homeURL(*reg->org);
  if (!base) return Fail(base.error());
  const std::string body =
      json::Marshal(HomeNoticeReq{.signed_ = std::move(*signed_), .trust = std::move(*trust)});
  const std::string url = base->url + "/v1/fed/" + pair.aud + "/home-notice";
  if (Status sent = postHomeNotice(ctx, url, body); !sent) {
    // Once more at once: a notice lost here waits a day for the re-send.
    if (Status again = postHomeNotice(ctx, url, body); !again) return Fail(again.error());
  }
  return status;
}

Status HomeClient::postHomeNotice(const Context& ctx, std::string_view url, std::string_view body) {
  net::Response r =
      KORVEL_TRY(fed_.client().Do(ctx.WithTimeout(seconds(8)), {.method = "POST",
                                                                .path = std::string(url),
                                                                .body = std::string(body),
                                                                .read_at_most = kFedAnswerLimit}));
  if (r.status == 200) return Ok();
  HomeResp resp;
  if (!json::Unmarshal(r.body, &resp)) resp = {};
  return Fail(fmt::format("the org's controller answered HTTP {}: {}", r.status, resp.error));
}

void HomeClient::SendHomeNotices(const Context& ctx, const OrgID& home,
                                 const std::optional<KeyID>& kid,
                                 const std::optional<PersonID>& user) {
  for (const db::HomeApprovalsIssued& p : issuedPairs(ctx, home, kid, user))
    if (Result<std::optional<HomeStatus>> sent = sendHomeNotice(ctx, false, p); !sent)
      LogRecord("WARN",
                "grants: a home notice wasn't delivered (the daily run sends it again; the "
                "client's re-ask bounds it): " +
                    sent.error().text(),
                {{"org", std::string(home)}, {"aud", p.aud}});
}

Status HomeClient::SendPurgeNotices(const Context& ctx, const OrgID& home) {
  Result<std::vector<db::HomeApprovalsIssued>> pairs =
      issuedPairsErr(ctx, home, std::nullopt, std::nullopt);
  if (!pairs) return Fail(purgeUnlisted(home, pairs.error()));
  for (const db::HomeApprovalsIssued& p : *pairs) {
    Result<std::optional<HomeStatus>> sent = sendHomeNotice(ctx, false, p);
    if (sent) continue;
    if (Is(sent.error(), kErrHomeSignerNoNotice) ||
        Is(sent.error(), core::kErrSignedHomeUnavailable))
      return Fail(sent.error());
    LogRecord("WARN",
              "grants: a purged home's notice wasn't delivered (not sent again: the purge drops "
              "whom it answered): " +
                  sent.error().text(),
              {{"org", std::string(home)}, {"aud", p.aud}});
  }
  return Ok();
}

void HomeClient::resendHomeNotices(const Context& ctx, const OrgID& home, Time t) {
  for (const db::HomeApprovalsIssued& p : issuedPairs(ctx, home, std::nullopt, std::nullopt)) {
    if (t - p.last_asked > hours(24)) continue;
    Result<std::optional<HomeStatus>> sent = sendHomeNotice(ctx, true, p);
    if (!sent && !Is(sent.error(), core::kErrSignedHomeUnavailable))
      LogRecord("WARN", "grants: the daily home notice re-send: " + sent.error().text(),
                {{"org", std::string(home)}, {"aud", p.aud}});
  }
}

HomeClient::HomeReply HomeClient::answerMisaddressed(const Context& ctx, std::string_view route,
                                                     std::string_view path_text,
                                                     std::string_view body) {
  if (route != "home-notice") return *fedRefusal(Fail(fed_.misaddressedFed(ctx, path_text, body)));
  HomeNoticeReq req;
  protocol::HomeApproval peek;
  if (std::optional<HomeReply> bad = openNotice(body, req, peek)) return std::move(*bad);
  if (peek.home == path_text) return HomeReply{.status = 400, .error = "bad notice"};
  if (!fed_.registryOrg(ctx, NamedOrg(peek.home)))
    return HomeReply{.status = 403, .error = "the home org isn't in the registry"};
  // The floors are read in the store, which refuses the text.
  return HomeReply{.status = 500, .error = "reading the floors"};
}

HomeClient::HomeReply HomeClient::receiveHomeNotice(const Context& ctx, const OrgID& org,
                                                    std::string_view body) {
  auto refuse = [](int status, std::string text) {
    return HomeReply{.status = status, .error = std::move(text)};
  };
  HomeNoticeReq req;
  protocol::HomeApproval peek;
  if (std::optional<HomeReply> bad = openNotice(body, req, peek)) return std::move(*bad);
  if (peek.home == org.Text()) return refuse(400, "bad notice");
  const std::string home = peek.home;
  Result<RegOrg> reg = fed_.registryOrg(ctx, NamedOrg(home));
  if (!reg) return refuse(403, "the home org isn't in the registry");
  // The registry finds an entry by handle too: a home not of the org form
  // has no floors here, as no row is kept under its text.
  std::optional<OrgID> home_id = OrgID::Parse(home);
  Result<db::GetHomeSeenRow> seen =
      home_id ? homeSeen(ctx, org, *home_id) : Result<db::GetHomeSeenRow>(db::GetHomeSeenRow{});
  if (!seen) return refuse(500, "reading the floors");
  Result<fedtrust::Notice> notice =
      fedtrust::VerifyHomeNotice(reg->org, AsText(req.signed_), AsText(req.trust), org, home,
                                 seen->epoch, seen->rev, fed_.Now());
  if (!notice) return refuse(403, "the notice doesn't verify: " + notice.error().text());
  const protocol::HomeApproval& a = notice->Body;
  // A home not of the org form names no person here.
  Result<core::HomeAsk> person =
      home_id ? core::HomePerson(*Core, ctx, *home_id, a.sub) : Fail(store::kErrNoRows);
  if (!person) return refuse(403, "the notice's org isn't the person's home org");
  core::HomeAsk ask = std::move(*person);
  // The notice's body was checked on reading: its kid is a key's and its
  // kind one of the two; the home is the registry's, the org this one, and
  // HomePerson names the person.
  std::optional<KeyID> kid = KeyID::Parse(a.key.kid);
  if (!kid || !ask.UserID) return refuse(400, "bad notice");
  const OrgID& home_org = *home_id;
  const PersonID user = *ask.UserID;
  ask.Org = org;
  ask.Home = home_id;
  ask.Kid = kid;
  ask.Kind = ParseHomeAskKind(a.kind).value_or(HomeAskKind::kAdmin);
  // The body's status was checked on reading too.
  Result<HomeStatus> notice_status = ParseEnum<HomeStatus>(a.status);
  if (!notice_status) return refuse(400, "bad notice");
  const Time iat = FromUnixMilli(a.iat);
  bool stale = false;
  Status kept = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::RaiseHomeSeen(
        ctx, tx,
        {.org_id = org, .home_org = home_org, .rev = a.rev, .epoch = notice->Trust.epoch}));
    Result<db::HomeApproval> held = db::GetHomeApproval(
        ctx, tx,
        {.org_id = org, .home_org = home_org, .kid = *kid, .user_id = user, .kind = a.kind});
    if (held) {
      stale = held->rev >= a.rev && held->iat >= iat;
      if (stale) return Ok();
    } else if (!Is(held.error(), store::kErrNoRows)) {
      return Fail(held.error());
    }
    // Kept with no time of validity: it records the home's status only.
    const Time epoch{};
    KORVEL_TRY(db::UpsertHomeApproval(ctx, tx,
                                      {.org_id = org,
                                       .home_org = home_org,
                                       .kid = *kid,
                                       .user_id = user,
                                       .kind = a.kind,
                                       .status = a.status,
                                       .envelope = req.signed_,
                                       .trust = req.trust,
                                       .rev = a.rev,
                                       .epoch = notice->Trust.epoch,
                                       .iat = iat,
                                       .not_after = epoch,
                                       .asked_at = epoch}));
    return Ok();
  });
  if (!kept) return refuse(500, "recording the notice");
  if (!stale)
    if (Status acted = core::ApplyHomeNotice(*Core, ctx, *notice_status, iat, ask); !acted)
      return refuse(500, "acting on the notice");
  if (a.gone)
    if (Status ended = core::HomeGone(*Core, ctx, iat, ask); !ended)
      return refuse(500, "ending the visiting account");
  return HomeReply{.status = 200};
}

}  // namespace korvel::grants
