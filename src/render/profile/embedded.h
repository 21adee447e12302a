// The render profile files built into the executable ("profiles/v0compat.json",
// ...), read by their path. The bytes are constants of the program: safe
// from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace korvel::render::profile {

// The bytes of the embedded file at `path`, or nullopt when none is built in.
std::optional<std::string_view> EmbeddedProfile(std::string_view path);

}  // namespace korvel::render::profile
