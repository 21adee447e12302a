// Durable file replacement: write a temporary file in the same directory,
// sync it, rename it over the target, sync the directory. Readers never see
// a half-written file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

// Replaces `path` with `data`, file mode `mode`.
Status WriteFileDurable(const std::string& path, std::string_view data, unsigned mode = 0644);
Result<std::string> ReadFile(const std::string& path);

}  // namespace korvel
