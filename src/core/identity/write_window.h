// What the session and settings views read of the write window without
// the window itself: a window setting's text as it takes effect, and
// whether a request counts as a browser's. Safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/ids.h"
#include "core/org/settings.h"

namespace korvel::core {

struct Core;

// The decoded text of a JSON string value (a window setting's stored
// form); none otherwise.
std::optional<std::string> windowText(std::string_view raw);

// A window setting's text: the default when absent, "0" when the stored
// value isn't a JSON string among allowed, so a bad value closes the window.
std::string windowSetting(const SettingsMap& m, std::string_view key, std::string_view def,
                          std::span<const std::string_view> allowed);

// The key's kind is "browser", or the request came from a console origin. A
// key that can't be read has no kind.
bool keyIsBrowser(Core& c, const Context& ctx, const KeyID& kid);

}  // namespace korvel::core
