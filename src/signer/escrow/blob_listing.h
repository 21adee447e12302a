// The reader of an Azure Blob Storage container listing: the text of every
// Blobs/Blob/Name element under the root (whatever the root is called) and
// of the root's NextMarker. A small XML reader of its own, strict about the
// root element's well-formedness and about entities; what follows the root
// is not read. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::signer {

struct BlobListing {
  std::vector<std::string> names;  // in document order
  std::string next_marker;         // empty on the last page
};

// Errors read "xml: <what> at byte <offset>", e.g. "xml: element <Name>
// closed by </Blob> at byte 120".
Result<BlobListing> ParseBlobListing(std::string_view xml);

}  // namespace korvel::signer
