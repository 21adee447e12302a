#include "signer/tech/verifiers.h"

#include <utility>

#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "signer/service.h"
#include "signer/tech/tech_policy.h"
#include "store/db/access.h"
#include "store/db/users.h"

namespace korvel::signer {

namespace db = store::db;

namespace {

// The signer clock as the verifiers take it: the configured one, or none
// (the verifiers then read the wall clock themselves).
std::function<Time()> clockOf(const Service& s) { return s.Cfg.Now; }

auth::Rule ruleOf(const db::OidcTrustRule& row) {
  auth::Rule r{.id = row.id,
               .issuer = row.issuer,
               .client_id = row.client_id,
               .claim = row.claim,
               .value = row.value,
               .role = row.role,
               .auto_approve_devices = row.auto_approve_devices,
               .home_org = row.home_org.value_or("")};
  // A stored value that is not a map of lists decodes as far as it goes;
  // null and {} demand nothing.
  if (!row.mfa_claim.text.empty()) (void)json::Unmarshal(row.mfa_claim.text, &r.mfa_claim);
  return r;
}

// The maximum auth age from the effective oidc_max_auth_age: 0 (no limit)
// when absent; the registry's value for unreadable input, 24 h, when the
// text does not read as a duration.
Duration maxAuthAge(const std::optional<std::string>& value) {
  if (!value) return Duration{0};
  std::string text;
  if (!json::Unmarshal(*value, &text)) return std::chrono::hours(24);
  Result<Duration> d = ParseDuration(text);
  return d ? *d : Duration{std::chrono::hours(24)};
}

}  // namespace

auth::RuleSource signerRuleSource(std::shared_ptr<store::Store> db) {
  return [db = std::move(db)](const Context& ctx,
                              std::string_view org) -> Result<auth::OrgOIDCPolicy> {
    auth::OrgOIDCPolicy policy;
    KORVEL_TRY(db->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      std::vector<db::OidcTrustRule> rows = KORVEL_TRY(db::SignerOIDCRules(ctx, tx, tx.Org()));
      for (const db::OidcTrustRule& row : rows) policy.Rules.push_back(ruleOf(row));
      policy.MaxAuthAge =
          maxAuthAge(orgSetting(ctx, tx, KORVEL_TRY(textOrg(org)), "oidc_max_auth_age"));
      return Ok();
    }));
    return policy;
  };
}

auth::PasskeyStore::Lookup_t signerCredentialLookup(std::shared_ptr<store::Store> db) {
  return
      [db = std::move(db)](const Context& ctx,
                           std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
        std::optional<auth::Credential> cred;
        KORVEL_TRY(db->Unscoped(ctx, [&](store::Tx& tx) -> Status {
          Result<db::Passkey> row = db::GetPasskey(ctx, tx, Bytes(id.begin(), id.end()));
          if (!row && Is(row.error(), store::kErrNoRows)) return Ok();
          if (!row) return Fail(row.error());
          cred = auth::Credential{.ID = row->credential_id,
                                  .PublicKey = row->public_key,
                                  .SignCount = static_cast<uint32_t>(row->sign_count),
                                  .UserID = row->user_id,
                                  .UserHandle = row->user_handle.value_or(Bytes{}),
                                  .BackupEligible = row->backup_eligible};
          return Ok();
        }));
        return cred;
      };
}

void techVerifiers(Service& s) {
  MutexLock lock(s.verifiersMu);
  if (!s.OIDC) {
    auto cache = std::make_shared<auth::JWKSCache>();
    cache->Now = clockOf(s);
    s.OIDC = std::make_shared<auth::OIDC>(
        auth::OIDCOptions{.Rules = signerRuleSource(s.DB), .JWKS = cache, .Now = clockOf(s)});
  }
  if (!s.Passkeys) {
    auto store = std::make_shared<auth::PasskeyStore>();
    store->RP = PasskeyRP(s.Cfg.RP);
    store->Seen = true;  // an assertion already accepted once may be shown again
    store->Lookup = signerCredentialLookup(s.DB);
    s.Passkeys = std::move(store);
  }
}

std::shared_ptr<auth::JWKSCache> bridgeJWKS(Service& s) {
  MutexLock lock(s.verifiersMu);
  if (const auto* oidc = dynamic_cast<const auth::OIDC*>(s.OIDC.get()); oidc && oidc->JWKS())
    return oidc->JWKS();
  if (!s.jwks) {
    s.jwks = std::make_shared<auth::JWKSCache>();
    s.jwks->Now = clockOf(s);
  }
  return s.jwks;
}

}  // namespace korvel::signer
