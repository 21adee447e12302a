// Small person operations that sign-up, sign-in, sessions, people and
// passkeys share: raw settings, the identifier check, passkey facts, the
// admin-device request, labels for messages and the client address carried
// in the request context. State changes run in the caller's transaction.
// Pure functions are safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"

namespace korvel::store {
class Tx;
}
namespace korvel::auth {
struct Credential;
struct OIDCClaims;
}  // namespace korvel::auth

namespace korvel::core {

struct Core;
struct HomeAsk;

// The org's effective settings, each key to its value's JSON text.
Result<SettingsMap> settingsBytes(const Context& ctx, store::Tx& tx);

// Whether a person of this home org, not removed, has the identifier
// (ignoring case). Runs its own unscoped transaction.
Result<bool> identTaken(Core& c, const Context& ctx, const OrgID& org, std::string_view ident);

// A passkey's facts as kept in audit lines and admin-device requests: a
// fact's value is a text or a flag.
using PasskeyFact = std::variant<std::string, bool>;
using PasskeyFacts = std::map<std::string, PasskeyFact, std::less<>>;

// "att_fmt", "attested" (the format is set and not "none"), "backup_state",
// "backup_eligible" (only when known) and "aaguid" (only when 16 bytes, as
// 8-4-4-4-12 lower-case hex).
PasskeyFacts passkeyFacts(std::span<const uint8_t> aaguid, std::optional<bool> backup_eligible,
                          bool backup_state, std::string_view att_fmt);
// The facts as a JSON object text.
std::string PasskeyFactsJSON(const PasskeyFacts& f);
// The facts as a message shows them: "map[k:v ...]".
std::string PasskeyFactsText(const PasskeyFacts& f);

// The SSO proof beside a passkey, verified through the person's home org
// (home when given, else org), bound to the nonce and accepted without a
// role-giving rule. No token: no claims and no error. A refused or too-old
// carried home statement comes back as it is; any other failure is
// "refused by policy: SSO: <why>". org and home as verifyHomeSSO takes
// them.
Result<std::optional<auth::OIDCClaims>> verifySSO(Core& c, const Context& ctx, const NamedOrg& org,
                                                  const NamedOrg& home, std::string_view id_token,
                                                  const HomeAsk* ask, std::string_view nonce);

// The claims' sign-in identifier: the e-mail, else the preferred user name,
// trimmed and lower-cased; empty when neither is set.
std::string ssoIdent(const auth::OIDCClaims& claims);

// The facts of the stored passkey that a WebAuthn assertion names; empty
// when the assertion doesn't parse or names no stored passkey. Never fails.
PasskeyFacts assertionPasskeyFacts(Core& c, const Context& ctx, std::span<const uint8_t> assertion);

// A cleaned device or passkey label: white space folded to single inner
// spaces, invisible characters dropped, at most 64 code points.
std::string DeviceLabel(std::string_view text);

// The refusal of a person a verb names who isn't here: "not found: person
// <named>", matching kErrNotFound.
Error noSuchPerson(std::string_view named);
// The person a verb names: a text not of the person form is no person here
// (noSuchPerson), as an unknown one is.
Result<PersonID> ParseNamedPerson(std::string_view named);

// "<display name> (<identifier>, <id>)", or "person <text>" when no person
// of that text can be read.
std::string personLabel(Core& c, const Context& ctx, const NamedPerson& user);

// Files or refreshes a pending admin-device request in the caller's org
// transaction; true when a new row was made. The "new-device" notice, when
// asked for, is sent after the commit (never on a rollback or a dry run).
Result<bool> requestDeviceAsk(Core& c, const Context& ctx, store::Tx& tx, bool notify,
                              const KeyID& kid, const PersonID& user_id,
                              std::string_view device_name, std::string_view os,
                              const PasskeyFacts& facts,
                              std::optional<std::string_view> inviter = std::nullopt);

// Whether the actor holds Admin or Owner in the transaction's org: an
// operator always, "user:<id>" by any of its bindings, nothing else.
Result<bool> holdsAdmin(const Context& ctx, store::Tx& tx, std::string_view actor);

// Stores a new passkey of the person (its label cleaned); a credential id
// registered anywhere already is a conflict.
Status insertPasskey(const Context& ctx, store::Tx& tx, const PersonID& user_id,
                     const auth::Credential& cred, std::string_view label);

// One SSO provider offered at sign-in.
struct AuthSSO {
  std::string issuer;
  std::string client_id;
  std::string api_scope;  // "api://<client id>/.default"
  bool operator==(const AuthSSO&) const = default;
};
BOOST_DESCRIBE_STRUCT(AuthSSO, (), (issuer, client_id, api_scope))
// One provider per distinct issuer and client id of the org's SSO rules, in
// rule-id order of first appearance.
Result<std::vector<AuthSSO>> SSOProviders(const Context& ctx, store::Tx& tx);

// The org's linux_token_store from its settings map: "secret_service" when
// unset, the stored option when it is one, else "none".
std::string linuxTokenStore(const SettingsMap& m);

// A context carrying the client's address; ClientIP reads it ("" when none).
Context WithClientIP(const Context& ctx, std::string address);
std::string ClientIP(const Context& ctx);

// The SSO proof that goes alongside a passkey.
struct SSOProof {
  std::string id_token;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"id_token"};
  bool operator==(const SSOProof&) const = default;
};
BOOST_DESCRIBE_STRUCT(SSOProof, (), (id_token))

}  // namespace korvel::core
