// The small page the browser shows when a sign-in or an admin consent comes
// back to the loopback server. The template (callback.html) is carried in
// the executable; its content security policy allows exactly its one style
// block and its one script block by hash, built once at start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace korvel::signin::callbackpage {

enum class Outcome { kSuccess, kFailure, kForeign };

// The page with the sign-in words (success 200, failure and foreign 400).
// code and desc are shown only on a failure page.
net::Response Write(Outcome outcome, std::string_view code, std::string_view desc);
// The same with the admin-consent words.
net::Response WriteConsent(Outcome outcome, std::string_view code, std::string_view desc);

// The Content-Security-Policy every page carries.
const std::string& Policy();

// The policy a template allows: its style and script blocks' hashes.
// "callbackpage: callback.html needs exactly one <style> block" (then
// <script>) unless it holds exactly one of each.
Result<std::string> PolicyOf(std::string_view html);

// Cut at the first CR or LF, trimmed; over limit code points, the first
// limit-1 of them, trailing white space trimmed, then "…".
std::string Shorten(std::string_view text, size_t limit);

}  // namespace korvel::signin::callbackpage
