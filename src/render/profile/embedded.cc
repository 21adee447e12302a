#include "render/profile/embedded.h"

#include <span>

#include "base/embedded.h"

namespace korvel::render::profile {

// Written at build time from profiles/*.json (cmake/embed.cmake).
std::span<const EmbeddedFile> ProfileFiles();

std::optional<std::string_view> EmbeddedProfile(std::string_view path) {
  for (const EmbeddedFile& f : ProfileFiles())
    if (f.name == path) return f.bytes;
  return std::nullopt;
}

}  // namespace korvel::render::profile
