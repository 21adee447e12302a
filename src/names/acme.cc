/*
 * Gives an org a ready ACME client, backed by the account on its zone row. A stored key is parsed
 * and reused without a network call; otherwise a key is generated, registered with the directory
 * and only then written back. The renewal window is delegated to the free function in ari.cc with
 * the same directory and HTTP client.
 */
#include "names/acme.h"

#include "core/core.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "crypto/pem.h"
#include "crypto/secret.h"
#include "store/db/names.h"
#include "store/store.h"

namespace korvel::names {

namespace db = store::db;

Result<std::unique_ptr<acme::Client>> ACME::Account(const Context& ctx,
                                                    std::string_view org) const {
  db::Zone zone;
  Status read = Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    zone = KORVEL_TRY(db::GetZone(ctx, tx, tx.Org()));
    return Ok();
  });
  if (!read) return Fail(core::Refusef("the org has no zone yet (korvel org register)"));

  auto c = std::make_unique<acme::Client>();
  c->DirectoryURL = Directory;
  c->HTTP = HTTP;
  c->UserAgent = "korvel-control";
  if (zone.acme_account && !zone.acme_account->empty()) {
    // A reference into zone, so the Cleanse calls act on the row's own string, not on a copy.
    std::string& pem = *zone.acme_account;
    if (pem.find("-----BEGIN ") == std::string::npos) {
      crypto::Cleanse(pem);
      return Fail("acme: stored account key is unreadable");
    }
    Result<crypto::PrivateKey> key =
        crypto::ParseECPrivateKeyPEM(pem.substr(pem.find("-----BEGIN ")));
    crypto::Cleanse(pem);
    if (!key) return Fail(key.error());
    c->Key = std::move(*key);
    if (zone.acme_account_url) c->KID = *zone.acme_account_url;
    return c;
  }

  c->Key = KORVEL_TRY(crypto::PrivateKey::Generate(crypto::KeyType::kP256));
  Result<std::string> url = c->Register(ctx);
  if (!url) return Fail(Error::Prefix("acme: register", url.error()));
  std::string pem = crypto::MarshalECPrivateKeyPEM(c->Key);
  // Registration comes first because the row needs the account URL. If this write fails, the
  // caller gets the error and the next call finds no stored account, so it registers a new key.
  // The audit entry is reached only once the row is set.
  Status stored = Core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::SetZoneACME(
        ctx, tx, {.org_id = tx.Org(), .acme_account = pem, .acme_account_url = *url}));
    core::Audit(ctx, tx, "system:acme", "zone.acme.account", *url);
    return Ok();
  });
  // Runs before the status is checked, so the failure path is covered too.
  crypto::Cleanse(pem);
  if (!stored) return Fail(stored.error());
  return c;
}

Result<Window> ACME::RenewalWindow(const Context& ctx, const crypto::CertInfo& cert) const {
  // The qualifier is needed: inside the member, the bare name would find this method. A null HTTP
  // makes the callee build its own client.
  return names::RenewalWindow(ctx, HTTP.get(), Directory, cert);
}

}  // namespace korvel::names
