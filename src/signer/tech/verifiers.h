// The signer's own identity verifiers: an OIDC verifier whose rules are the
// org's SSO trust rules and maximum auth age, read afresh from the database
// on every verification, and a passkey verifier over the stored sign-in
// passkeys that never writes a counter back. Both are made once, on first
// use, and shared by every later request of the process.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "auth/jwks.h"
#include "auth/oidc.h"
#include "auth/passkey.h"
#include "base/context.h"
#include "base/error.h"
#include "signer/service.h"

namespace korvel::signer {

// Fills the empty verifier slots of the service (OIDC, Passkeys) under its
// verifiersMu; the lock covers only the filling. Operations call it before
// they verify anyone; afterwards the slots hold verifiers and never change.
void techVerifiers(Service& s);

// The key-set cache for bridged orgs' tokens: the signer's own OIDC
// verifier's when it has one, else the service's own (jwks), made once
// under verifiersMu with the signer clock.
std::shared_ptr<auth::JWKSCache> bridgeJWKS(Service& s);

// The OIDC rule source over the store: the org's SSO trust rules by rule id
// and its oidc_max_auth_age, in one transaction of the org; a failing
// query fails the verification that asked.
auth::RuleSource signerRuleSource(std::shared_ptr<store::Store> db);

// The passkey credential lookup over the store (unscoped): none without an
// error when no passkey has the id; other failures as they are.
auth::PasskeyStore::Lookup_t signerCredentialLookup(std::shared_ptr<store::Store> db);

}  // namespace korvel::signer
