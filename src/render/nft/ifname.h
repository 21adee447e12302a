// The one rule for interface names the gateway documents accept: 1 to 15
// letters, digits, underscores, dots or hyphens (^[A-Za-z0-9_.-]{1,15}$),
// so that a name never needs quoting inside an nft string.
#pragma once

#include <string_view>

namespace korvel::render::nft {

bool IsInterfaceName(std::string_view name);

}  // namespace korvel::render::nft
