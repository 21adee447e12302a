// Labels the sign-in flows share: the name a new passkey is saved under
// (person, org and the Owner mark, each cleaned of trailing "owner" words
// and of dot characters, the whole within 64 bytes), an org's label, and
// the pinning of a profile's passkey. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace korvel::cliprofile {

inline constexpr std::string_view kLabelJoiner = " \u00b7 ";
inline constexpr size_t kLabelLimit = 64;
inline constexpr std::string_view kEllipsis = "\u2026";
inline constexpr std::string_view kOwnerMark = "Owner";

inline const Error kErrPasskeyNoAnswer =
    NewError("the passkey this profile signs in with didn't answer");

// The label of a new passkey, at most 64 bytes.
std::string PasskeyLabel(std::string_view person, std::string_view org, bool owner);
// Trimmed, dot characters as "-", trailing "owner" words (and the
// punctuation before them) removed.
std::string labelPart(std::string_view text);
// The non-empty parts joined with kLabelJoiner.
std::string joinLabel(const std::vector<std::string>& parts);
// text itself when it fits budget bytes; else cut at a character boundary
// within budget-3, trailing blanks dropped, and kEllipsis added ("" when the
// budget is below 4).
std::string shorten(std::string_view text, size_t budget);
// The first non-empty of labelPart(display) and labelPart(handle), else fallback.
std::string OrgLabel(std::string_view display, std::string_view handle, std::string_view fallback);

// The credential id of an assertion or registration JSON ("rawId", else
// "id", strict unpadded base64url); nothing for bad JSON, a bad encoding or
// an empty id.
std::optional<Bytes> CredentialID(std::string_view json);

// The advice on a failed assertion restricted to the pinned passkey of the
// profile of org: cancelled prompts, a PIN prompt without a terminal,
// lock-outs and broker back-offs pass unchanged; no platform authenticator points at the web
// console; anything else is kErrPasskeyNoAnswer with the way to pick another passkey.
Error pinnedAdvice(std::string_view org, const Error& err);

// The web console's address named in that advice: a setting.
std::string& webConsoleURL();

}  // namespace korvel::cliprofile
