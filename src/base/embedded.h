// A file carried inside the executable (see cmake/embed.cmake): its name and
// its bytes, which live for the whole run. Immutable; safe from any thread.
#pragma once

#include <string_view>

namespace korvel {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

}  // namespace korvel
