// Browser console access: the start-up check of the console origins, the
// recognition of a browser request (its Origin header, the origin signed
// into a passkey assertion, the device key's kind), an org's browser policy
// and the verdict for one request, the entry refusal of sign-up and
// sign-in, the change of browser_access and dezu, and the public read of an
// org's trust document. Pure functions are safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/identity_key_state.h"
#include "base/ids.h"
#include "core/core.h"
#include "core/org/settings.h"

namespace korvel::core {

// --- console origins ----------------------------------------------------------

// The first problem of the configuration against the passkey relying
// party's origins, or none.
Status Check(const ConsoleOrigins& co, std::span<const std::string> rp_origins);
// The origin is not empty and is one of the console origins.
bool Listed(const ConsoleOrigins& co, std::string_view origin);
// The origin is the warp origin.
bool IsDezu(const ConsoleOrigins& co, std::string_view origin);
// The first console origin other than the warp origin; empty when none.
std::string Promoted(const ConsoleOrigins& co);

// --- the request's origin ---------------------------------------------------

// The context carrying the request's browser origin.
Context WithOrigin(const Context& ctx, std::string origin);
// The browser origin the context carries; empty when none.
std::string RequestOrigin(const Context& ctx);

// The origin a browser signed into a WebAuthn assertion or registration
// (raw JSON, possibly wrapped in a JSON string); empty on any failure.
std::string AssertionOrigin(std::string_view raw);
// The context with the signed origin when it is a console origin;
// otherwise the context unchanged.
Context withSignedOrigin(const Core& c, const Context& ctx, std::string_view raw);
// The kind to record for a device key: a browser key when the context
// carries a console origin, else the declared kind when it is "tpm",
// "software" or "browser", else none.
std::optional<IdentityKeyKind> keyKind(const Core& c, const Context& ctx,
                                       std::string_view declared);
// The kind an identity_keys row holds: none for NULL or empty, an error for
// a text that is no key kind.
Result<std::optional<IdentityKeyKind>> storedKeyKind(const std::optional<std::string>& kind);

// --- policy and verdict ---------------------------------------------------------

// The level a stored JSON value holds: one of the four levels, else "off".
std::string browserLevel(std::string_view stored);

struct BrowserPolicy {
  std::string Level;        // "browser_access"
  bool RefuseDezu = false;  // "dezu_refused"
};

// The org's policy from its effective settings (one org transaction).
Result<BrowserPolicy> BrowserPolicy(Core& c, const Context& ctx, const OrgID& org);

struct BrowserRequest {
  std::string KeyKind;  // "browser", "tpm", "software" or empty
  std::string Origin;   // empty when none
};

struct BrowserVerdict {
  bool Applies = false;
  std::string Level;
  std::string Refuse;  // refuses the whole request; empty when it may go on

  // The refusal of a write verb; empty when writes may go on.
  std::string Write() const;
  // Owner is dropped from the caller's roles (Admin added) for the request.
  bool CapsRoles() const;
};

// A browser key, or a listed Origin header.
bool FromBrowser(const Core& c, const BrowserRequest& req);
BrowserVerdict BrowserGate(const Core& c, const BrowserRequest& req, const struct BrowserPolicy& p);
// The refusal of an Owner verb; empty when it may go on.
std::string OwnerAct(const Core& c, const BrowserVerdict& v, const BrowserRequest& req,
                     std::string_view verb);

// A change of browser_access or dezu asked for by actor.
struct BrowserSettingReq {
  std::string Key;      // "browser_access" or "dezu"
  std::string Actor;    // the caller's audit actor
  std::string Value;    // JSON text
  std::string Version;  // the security settings' version read; empty: no compare
  bool IsOwner = false;
};
// Sets the setting under the org row lock: only an Owner raises
// browser_access or allows warp again. Answers the value before and after.
Result<SettingChange> SetBrowserSetting(Core& c, const Context& ctx, const OrgID& org,
                                        const BrowserSettingReq& req);

// The refusal of a sign-up or sign-in entering the org from a browser, or
// none (org none named: none). The org as the request named it: the key's
// kind and the origin answer first, and only then does a text not of the
// form get the store's refusal of it.
Status browserEntryRefused(Core& c, const Context& ctx, const KeyID& kid, std::string_view declared,
                           const NamedOrg& org);

// The org's current signed trust document when the org is discoverable;
// every failure is no document, as is an org not of the stricter form of an
// id NewID makes.
std::optional<Bytes> PublicTrustDoc(Core& c, const Context& ctx, const OrgID& org);

}  // namespace korvel::core
