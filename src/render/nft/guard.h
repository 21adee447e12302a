// The guard an edge node runs over a native gateway document before nft -f
// sees it: read as text, never run, the document may touch only the table
// inet dadaze_nat and must leave it defined. Strings are read as nft reads
// them: a double-quoted string ends at the next double quote whatever
// precedes it, so a backslash can't hide a quote from the guard.
#pragma once

#include <string_view>

#include "base/error.h"

namespace korvel::render::nft {

// Ok, or the first fault ("nft: line N: ...").
Status OwnTableOnly(std::string_view doc);

// Whether a white-space-normalised statement is the table's delete statement.
bool IsDelete(std::string_view statement);

}  // namespace korvel::render::nft
