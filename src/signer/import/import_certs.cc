/*
 * Records a batch of existing certificates for an org in a single transaction. ImportCerts loads
 * the org's CAs into a map keyed by fingerprint, then runs each certificate through refusal, which
 * either gives a reason or hands back the parsed certificate and its issuer. A refused certificate
 * is noted and the batch goes on, while a database error from the CA list, the count or the insert
 * ends the attempt. The audit row follows the commit and sums up the three outcomes.
 */
#include "signer/import/import_certs.h"

#include <optional>

#include "base/cert_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "dadaze/cert/cert.h"
#include "store/db/import_claims.h"
#include "store/db/signer.h"

namespace korvel::signer {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;
namespace cert = dadaze::cert;

struct ImportCertsAudit {
  int64_t imported = 0;
  int64_t existing = 0;
  std::map<std::string, std::string> refused;
};
BOOST_DESCRIBE_STRUCT(ImportCertsAudit, (), (imported, existing, refused))

// One of the org's CAs: its row, and its certificate when the stored PEM
// reads.
struct OrgCA {
  db::Ca row;
  // Left empty when the PEM doesn't parse. The CA still stays in the map, so its certificates are
  // refused for their signature and not as coming from an unknown issuer.
  std::optional<cert::Certificate> cert;
};

// The reason the certificate is refused, or none when it may be recorded.
std::optional<std::string> refusal(const Context& ctx, store::Tx& tx, const OrgID& org,
                                   const ImportedCert& in, const std::map<std::string, OrgCA>& cas,
                                   std::optional<cert::Certificate>* out, const OrgCA** issuer) {
  auto parsed = cert::ParsePEM(in.pem);
  if (!parsed) return "pem: " + parsed.error().text();
  const cert::Certificate& c = parsed->cert;
  // The issuer named in a certificate is a fingerprint, which is why the map is keyed by ca_sha.
  // The name alone proves nothing; the signature check that follows does.
  auto ca = cas.find(c.Issuer());
  if (ca == cas.end()) return "issuer " + c.Issuer() + " isn't one of the org's CAs";
  if (!ca->second.cert || !c.CheckSignature(ca->second.cert->PublicKey()))
    return "the signature doesn't verify against the issuer CA";
  if (c.IsCA()) return "a CA cert";
  // The lookup includes the org, so a device ID that exists only in another org is refused as
  // unknown.
  auto device = db::SignerGetDevice(ctx, tx, {.org_id = org, .id = NamedDevice(in.device)});
  if (!device) return "unknown device";
  if (c.PublicKey() != device->host_pub) return "the cert's host key isn't the device's";
  const std::optional<CertState> state = FindEnum<CertState>(in.state);
  // An unknown state string leaves the optional empty, and an empty optional is unequal to both
  // values, so it is refused here too.
  if (state != CertState::kLive && state != CertState::kRevoked)
    return "state must be live or revoked";
  *out = c;
  *issuer = &ca->second;
  return std::nullopt;
}

}  // namespace

Result<ImportCertsResp> ImportCerts(Service& s, const Context& ctx, const ImportCertsReq& req) {
  KORVEL_TRY(s.ready());
  std::string request_id = requestID(req.request_id);
  const OrgID org = KORVEL_TRY(requestOrg(req.org));
  ImportCertsResp resp;
  KORVEL_TRY(s.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    resp = {};  // the answer describes the committed attempt only
    std::map<std::string, OrgCA> cas;
    for (db::Ca& row : KORVEL_TRY(db::SignerListCAs(ctx, tx, org))) {
      OrgCA ca{.row = std::move(row)};
      if (auto c = cert::ParsePEM(ca.row.pem)) ca.cert = std::move(c->cert);
      // Copied out first, because the next line moves ca, and its row with it, into the map.
      std::string sha = ca.row.ca_sha;
      cas.insert_or_assign(std::move(sha), std::move(ca));
    }
    for (const ImportedCert& in : req.certs) {
      std::optional<cert::Certificate> c;
      // Points into cas, which isn't changed once this loop starts, so the pointer holds until the
      // insert.
      const OrgCA* issuer = nullptr;
      if (auto why = refusal(ctx, tx, org, in, cas, &c, &issuer)) {
        // Keyed by device: if two certificates for one device are refused, the map keeps one
        // entry, with the later reason.
        resp.refused[in.device] = std::move(*why);
        continue;
      }
      std::string fp = c->Fingerprint();
      // Counted through the same transaction, so it also sees rows added earlier in this batch. A
      // certificate sent twice ends up once in imported and once in existing.
      int64_t have = KORVEL_TRY(db::SignerCountCertsByFp(ctx, tx, fp));
      if (have > 0) {
        resp.existing.push_back(std::move(fp));
        continue;
      }
      // Apart from device and state, which refusal has checked, the certificate's fields are taken
      // from the parsed certificate and not from the request.
      KORVEL_TRY(db::SignerInsertCert(ctx, tx,
                                      {.fp = fp,
                                       .org_id = tx.Org(),
                                       .ca_id = issuer->row.id,
                                       .device_id = in.device,
                                       .subject_kind = "endpoint",
                                       .host_pub = c->PublicKey(),
                                       .networks = c->Networks(),
                                       .groups = c->Groups(),
                                       .not_before = c->NotBefore(),
                                       .not_after = c->NotAfter(),
                                       .issuance_path = "imported-v0",
                                       .state = in.state,
                                       .pem = c->MarshalPEM()}));
      resp.imported.push_back(std::move(fp));
    }
    return Ok();
  }));
  // Imported and existing are reduced to counts, while refusals keep their reasons. A batch in
  // which all were refused still gets this row and a normal answer.
  json::RawJson detail{
      json::Marshal(ImportCertsAudit{.imported = static_cast<int64_t>(resp.imported.size()),
                                     .existing = static_cast<int64_t>(resp.existing.size()),
                                     .refused = resp.refused})};
  KORVEL_TRY(s.audit(ctx, org, "ImportCerts", "", "cert", org, request_id, detail));
  return resp;
}

}  // namespace korvel::signer
