/*
 * Issues the prober's certificate in three stages: one transaction reads the org's state, the
 * checks and the signing run outside it, and a second transaction stores the result before the
 * audit row is written. Refusals go through one lambda that audits them and returns the error.
 * Failures from signing onwards are returned without a refused row.
 */
#include "signer/tech/probe_cert.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/org_status.h"
#include "dadaze/cert/cert.h"
#include "policy/issuance/networks.h"
#include "signer/custody/errors.h"
#include "signer/issue/ca.h"
#include "signer/tech/tech_cert_common.h"
#include "store/db/signer.h"
#include "store/db/tech_certs.h"

namespace korvel::signer {

namespace db = store::db;
namespace cert = dadaze::cert;

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kProbeOp = "IssueProbeCert";
constexpr std::string_view kProbeName = "korvel-probe";
constexpr auto kProbeLifetime = std::chrono::seconds(600);

// The detail of the success audit row. The describe line below gives the JSON its member names and
// order.
struct ProbeAudit {
  std::string fp;
  std::string addr;
};
BOOST_DESCRIBE_STRUCT(ProbeAudit, (), (fp, addr))

// What the reading transaction found.
struct ProbeState {
  db::Org org;
  db::Ca ca;
  IPAddr addr;
  bool leased = false;
  bool placed = false;
  int64_t recent = 0;
};

}  // namespace

Error probeRefuse(std::string_view words) { return Error::Wrap(kErrProbeCertRefused, words); }

Result<IssueProbeCertResp> IssueProbeCert(Service& s, const Context& ctx,
                                          const std::optional<OrgID>& named,
                                          std::string_view host_pub, std::string_view request_id) {
  KORVEL_TRY(s.ready());
  const std::string rid = requestID(request_id);
  // Audits under `named`, the org as the request gave it, because a bad host key is refused before
  // the org is resolved.
  auto refused = [&](Error err) -> Result<IssueProbeCertResp> {
    auditRefused(s, ctx, named, kProbeOp, "probe", rid, err);
    return Fail(std::move(err));
  };

  std::optional<Bytes> key = B64UrlDecode(host_pub);
  if (!key || key->size() != 32)
    return refused(probeRefuse("host_pub must be a 32-byte X25519 key"));
  // A request with no org gets the store's refusal, as its first
  // transaction gave it.
  const OrgID org = KORVEL_TRY(requestOrg(named));

  const Time now = s.now();
  ProbeState st;
  // Gathers facts and leaves most verdicts to the checks below. A missing CA or infra prefix ends
  // it early, so those are reported ahead of a suspended org.
  Status read = s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    const std::string& o = org.Text();
    st.org = KORVEL_TRY(db::SignerGetOrg(ctx, tx, tx.Org()));
    Result<db::Ca> ca = db::SignerGetActiveCA(ctx, tx, o);
    if (!ca) return Fail(Error::Prefix("no active CA", ca.error()));
    st.ca = std::move(*ca);
    Result<IPPrefix> infra = db::SignerInfraPrefix(ctx, tx, org);
    if (!infra) return Fail(probeRefuse("the org has no infra prefix"));
    // The last address but one of the infra prefix: fd00:aa:bb:ff00::/56 gives
    // fd00:aa:bb:ffff:ffff:ffff:ffff:fffe.
    st.addr = policy::issuance::ProbeAddr(*infra);
    st.leased = KORVEL_TRY(db::SignerAddrLeased(ctx, tx, {.org_id = org, .addr = st.addr}));
    st.placed = KORVEL_TRY(db::SignerHasPlacedEdge(ctx, tx, org));
    // The hour is measured back from the service's clock, not the database's.
    st.recent = KORVEL_TRY(
        db::SignerProbeCertsSince(ctx, tx, {.org_id = org, .since = now - std::chrono::hours(1)}));
    return Ok();
  });
  // Errors of the reading transaction are audited as refused too, even those without the refusal
  // sentinel, such as "no active CA".
  if (!read) return refused(read.error());

  if (st.org.status != OrgStatus::kActive)
    return refused(probeRefuse(fmt::format("the org is {}", st.org.status)));
  if (!st.placed) return refused(probeRefuse("the org has no placed edge instance to probe"));
  // With 7 recent certificates the eighth still passes; with 8 the request is refused.
  if (st.recent >= kProbeCertsPerHour)
    return refused(probeRefuse(fmt::format("{} probe certs in the last hour (at most {})",
                                           st.recent, kProbeCertsPerHour)));
  if (st.leased) return refused(probeRefuse("the org's probe address is leased"));

  OrgCA ca = KORVEL_TRY(caFor(s, ctx, org, st.ca));
  // Starting 60 seconds back lets a host whose clock runs up to a minute slow accept the
  // certificate at once.
  const Time not_before = wholeSeconds(now - std::chrono::seconds(60));
  // The single probe address carries the mask length of the org's whole v6 prefix, such as /48.
  // withinCA() cuts the end time when the CA expires first: a CA with 5 minutes left gives 5
  // minutes less a second.
  cert::Details d{.name = std::string(kProbeName),
                  .networks = {IPPrefix(st.addr, st.org.v6_prefix.Bits())},
                  .groups = {std::string(kProbeName)},
                  .not_before = not_before,
                  .not_after = withinCA(wholeSeconds(now + kProbeLifetime), ca.cert),
                  .public_key = *key};
  Result<cert::Certificate> signed_cert = cert::Sign(d, &ca.cert, lambda(s, ctx, org, ca.key_ref));
  // An org with a pending deletion request is stopped here by the custody side, and the error gets
  // the "sign: " prefix.
  if (!signed_cert) return Fail(Error::Prefix("sign", signed_cert.error()));

  // The end time is read back from the signed certificate, so the response and the stored row
  // can't differ from it.
  IssueProbeCertResp resp{.fp = signed_cert->Fingerprint(),
                          .pem = signed_cert->MarshalPEM(),
                          .not_after = signed_cert->NotAfter(),
                          .addr = st.addr.String()};
  // The same key in the same second gives the same fingerprint, and the insert then fails on the
  // existing row. The caller gets no certificate unless both this row and the audit row are
  // written.
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) {
    return db::SignerInsertProbeCert(ctx, tx,
                                     {.fp = resp.fp,
                                      .org_id = tx.Org(),
                                      .ca_id = st.ca.id,
                                      .subject_kind = "probe",
                                      .host_pub = *key,
                                      .networks = d.networks,
                                      .groups = d.groups,
                                      .not_before = not_before,
                                      .not_after = resp.not_after,
                                      .issuance_path = "probe",
                                      .state = "live",
                                      .pem = resp.pem});
  }));
  KORVEL_TRY(s.audit(ctx, org, kProbeOp, ca.key_ref, "cert", "probe", rid,
                     {json::Marshal(ProbeAudit{.fp = resp.fp, .addr = resp.addr})}));
  return resp;
}

}  // namespace korvel::signer
