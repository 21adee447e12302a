/*
 * Gates the signer on an attested key backend and writes its audit rows, with small helpers that
 * settle a request's org, its id and the passkey origins. Start records an attestation, ready()
 * tests for it, and attestOp passes that gate before it asks the backend again. The record is
 * shared between calls, so it is read and written under mu_.
 */
#include "signer/service.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/random.h"
#include "signer/custody/errors.h"
#include "store/db/signer.h"

namespace korvel::signer {

namespace db = store::db;

Status Service::Start(const Context& ctx) {
  if (!Backend) return Fail(CustodyFloor("no backend"));
  // Runs before the lock is taken, so a slow backend doesn't hold up ready(). On failure the macro
  // returns here and an earlier record stays.
  BackendAttestation att = KORVEL_TRY(Backend->Attest(ctx));
  MutexLock lock(mu_);
  attested_ = std::move(att);
  return Ok();
}

Status Service::ready() const {
  MutexLock lock(mu_);
  if (attested_) return Ok();
  return Fail(CustodyFloor("not attested"));
}

std::optional<BackendAttestation> Service::Attestation() const {
  MutexLock lock(mu_);
  return attested_;
}

Time Service::now() const { return Cfg.Now(); }

Status Service::audit(const Context& ctx, const std::optional<OrgID>& org, std::string_view op,
                      std::string_view key_ref, std::string_view purpose, std::string_view subject,
                      std::string_view request_id, const json::RawJson& detail) const {
  db::SignerInsertAuditParams row{
      .org_id = org ? std::optional<std::string>(org->Text()) : std::nullopt,
      .op = std::string(op),
      .key_ref = std::string(key_ref),
      .purpose = std::string(purpose),
      .subject = std::string(subject),
      .request_id = std::string(request_id),
      .detail = detail.text.empty() ? json::RawJson{"null"} : detail};
  auto insert = [&](store::Tx& tx) { return db::SignerInsertAudit(ctx, tx, row); };
  return org ? DB->InOrg(ctx, *org, insert) : DB->InInstance(ctx, insert);
}

Result<BackendAttestation> Service::attestOp(const Context& ctx, const EmptyReq&) const {
  // Start succeeds only with a backend set, so passing the gate also covers the null case below.
  KORVEL_TRY(ready());
  // A fresh attestation each time; the one recorded at start stays as it is.
  return Backend->Attest(ctx);
}

Result<OrgID> requestOrg(const std::optional<OrgID>& org) {
  if (!org) return Fail(store::kErrNoOrg);
  return *org;
}

Result<OrgID> textOrg(std::string_view text) { return requestOrg(OrgID::Parse(text)); }

std::string requestID(std::string_view given) {
  if (!given.empty()) return std::string(given);
  return "sreq_" + HexEncode(RandomBytes(8));
}

auth::RP PasskeyRP(const auth::RP& configured) {
  auth::RP rp{.id = configured.id, .origins = {"https://" + configured.id}};
  constexpr std::string_view kApi = "api.";
  if (configured.id.size() > kApi.size() && configured.id.starts_with(kApi))
    rp.origins.push_back("https://console." + configured.id.substr(kApi.size()));
  return rp;
}

}  // namespace korvel::signer
