/*
 * Files a request for an Owner to approve a set of bodies, and later reads the answer back. Filing
 * hashes the bodies, puts the whole approval record in the row's subject and returns the challenge
 * computed from that same record. Loading rebuilds the record from the subject and adds the row's
 * decision as the assertion, so the stored row is all that links the two halves. In between, the
 * row must become approved and gain a decision, which none of these functions do; loading before
 * that gives kErrPendingApproval.
 */
#include "core/registry/approval.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "base/json_impl.h"
#include "base/random.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "store/db/access.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::ownerApprovalSubject);

namespace korvel::core {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::chrono::hours kApprovalLifetime{1};

struct anchorRequestDetail {
  std::string purpose;
  std::vector<std::string> hashes;
};
BOOST_DESCRIBE_STRUCT(anchorRequestDetail, (), (purpose, hashes))

// The stored subject of an Owner credential change also carries the
// detail's body, user and (when any) creds at its top level, where the
// finishing steps and the pending-bind test read them.
std::string storedSubject(const ownerApprovalSubject& subject) {
  std::string text = json::Marshal(subject);
  if (subject.purpose != "owner-bind" && subject.purpose != "owner-unbind" &&
      subject.purpose != "owner-rotate")
    return text;
  // The detail is the filer's own text, so it is parsed with an error code instead of a throw. An
  // empty or malformed detail, or one that is not an object, leaves the subject as marshalled.
  boost::system::error_code ec;
  boost::json::value detail = boost::json::parse(subject.detail.text, ec);
  if (ec || !detail.is_object()) return text;
  boost::json::object out = boost::json::parse(text).as_object();
  for (std::string_view key : {"body", "user", "creds"}) {
    const boost::json::value* v = detail.as_object().if_contains(key);
    // A key the detail lacks is skipped, and creds also when it is no array or an empty one:
    // {"user":"u","creds":[]} lifts user alone. The detail keeps its own copy of whatever is
    // lifted.
    if (!v || (key == "creds" && (!v->is_array() || v->as_array().empty()))) continue;
    out[key] = *v;
  }
  return boost::json::serialize(out);
}

}  // namespace

Result<OwnerApprovalReq> requestOwnerApproval(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view requester, std::string_view purpose,
                                              std::string detail_json, const ApprovalGate& gate,
                                              const std::vector<Bytes>& bodies) {
  // The floor drops the fraction of a second, so a clock at 10:00:00.750 gives 11:00:00 and the
  // approval can last up to a second less than the full hour.
  auth::OwnerApproval a{
      .id = NewID("apr"),
      .org = std::string(org),
      .kind = "anchor-use",
      .not_after = std::chrono::floor<std::chrono::seconds>(Clock(c) + kApprovalLifetime)};
  // The hashes must be in place before the subject is built below, since the subject takes a copy
  // of the approval; a hash added later would be missing from the stored record.
  for (const Bytes& b : bodies) a.hashes.push_back(protocol::BodyHash(b));
  std::string summary = fmt::format("{} in {} ({} bodies)", purpose, org, bodies.size());
  ownerApprovalSubject subject{.purpose = std::string(purpose),
                               .approval = a,
                               .detail = {std::move(detail_json)},
                               .summary = summary};
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The gate shares the transaction with both inserts, so what it checks and what is filed
    // belong to one unit of work. An empty gate is skipped.
    if (gate) KORVEL_TRY(gate(ctx, tx));
    KORVEL_TRY(store::db::InsertApprovalFull(ctx, tx,
                                             {.id = a.id,
                                              .org_id = org,
                                              .kind = a.kind,
                                              .subject = {storedSubject(subject)},
                                              .requested_by = std::string(requester),
                                              .expires_at = a.not_after}));
    Audit(ctx, tx, requester, "anchor.request", a.id,
          anchorRequestDetail{.purpose = std::string(purpose), .hashes = a.hashes});
    return Ok();
  }));
  // The challenge and the command line both read the approval, so they are made before the return
  // moves it into the answer.
  Digest challenge = auth::ApprovalChallenge(a);
  std::string next = "korvel approval approve --org " + a.org + " --id " + a.id +
                     " --assertion <the Owner's passkey assertion over the challenge>";
  return OwnerApprovalReq{.approval = std::move(a),
                          .challenge = B64UrlEncode(challenge),
                          .summary = std::move(summary),
                          .next = std::move(next)};
}

Result<LoadedOwnerApproval> loadOwnerApproval(const store::db::Approval& row) {
  ownerApprovalSubject subject;
  // A subject can decode and still hold no approval, as {"purpose":"device"} does; the empty id
  // gives it away. This is tested before the state, so such a row is refused even when approved.
  if (!json::Unmarshal(row.subject.text, &subject) || subject.approval.id.empty())
    return Fail(Refusef("approval {} carries no Owner approval request", row.id));
  // The state alone is not enough: a decision that is absent, empty or the JSON text null also
  // counts as still pending.
  if (row.state != ApprovalState::kApproved || !row.decision || row.decision->text.empty() ||
      row.decision->text == "null")
    return Fail(Error::Wrap(kErrPendingApproval,
                            fmt::format("approval {} has no Owner assertion yet", row.id)));
  LoadedOwnerApproval out{.approval = std::move(subject.approval),
                          .purpose = std::move(subject.purpose),
                          .detail = std::move(subject.detail)};
  out.approval.assertion = ToBytes(row.decision->text);
  return out;
}

Result<LoadedOwnerApproval> OwnerApprovalFor(Core& c, const Context& ctx, const OrgID& org,
                                             std::string_view approval_id) {
  // The row is declared outside the lambda because the transaction body returns only a Status;
  // loading needs nothing but the row, so it runs after the transaction has ended.
  store::db::Approval row;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(
        store::db::GetApproval(ctx, tx, {.org_id = org, .id = std::string(approval_id)}));
    return Ok();
  }));
  return loadOwnerApproval(row);
}

}  // namespace korvel::core
