// The session passkey stamp and what the account view reads of the write
// window: which passkey proofs may open a window, the stamp itself, the
// window's length for an org and its home, when a session's window ends,
// and whether a request counts as a browser's. Safe from any thread; every
// call runs its own short transactions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "core/org/settings.h"

namespace korvel::core {

struct Core;

// The credential id of a passkey assertion (raw JSON, possibly wrapped in a
// JSON string) that may open a write window: none for one made on the
// console's warp origin or one that doesn't parse.
std::optional<Bytes> windowCred(const Core& c, std::string_view assertion);

// Stamps the session of token with now and the assertion's credential id,
// which opens its write window. An assertion windowCred refuses stamps
// nothing; a revoked session is left as it is. Neither is an error.
Status notePasskey(Core& c, const Context& ctx, std::string_view token, std::string_view assertion);

// A window setting's text: the default when absent, "0" when the stored
// value isn't a JSON string among allowed, so a bad value closes the window.
std::string windowSetting(const SettingsMap& m, std::string_view key, std::string_view def,
                          std::span<const std::string_view> allowed);

// One org's window length for a browser or another client (0: none).
Duration windowLength(const SettingsMap& m, bool browser);

// The acting org's length, lowered to the home org's when that is shorter
// (home empty or the acting org: read once).
Result<Duration> effectiveWindow(Core& c, const Context& ctx, std::string_view org,
                                 std::string_view home, bool browser);

// When the write window of the session of token ends in org; the zero time
// when none is open.
Result<Time> WriteWindowUntil(Core& c, const Context& ctx, std::string_view token,
                              std::string_view org, std::string_view home, bool browser);

// The key's kind is "browser", or the request came from a console origin. A
// key that can't be read has no kind.
bool keyIsBrowser(Core& c, const Context& ctx, std::string_view kid);

}  // namespace korvel::core
