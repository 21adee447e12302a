/*
 * Checks the length first, then each byte against plain ASCII ranges, so the answer doesn't depend
 * on the locale.
 */
#include "render/nft/ifname.h"

namespace korvel::render::nft {

bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace korvel::render::nft
