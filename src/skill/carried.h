// The files carried inside the executable (written at build time by
// cmake/embed.cmake from the folders beside this header), one namespace per
// table so that the generated sources can share a unit.
#pragma once

#include <span>

#include "base/embedded.h"

namespace korvel::skill::carried {

// "korvel": its top files, then its references/*.md.
namespace it_top {
std::span<const EmbeddedFile> Files();
}
namespace it_refs {
std::span<const EmbeddedFile> Files();
}
// "korvel-ask": the same.
namespace ask_top {
std::span<const EmbeddedFile> Files();
}
namespace ask_refs {
std::span<const EmbeddedFile> Files();
}
// The release list, "RELEASES".
namespace releases {
std::span<const EmbeddedFile> Files();
}

}  // namespace korvel::skill::carried
