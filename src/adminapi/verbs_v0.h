// The predecessor verb set: import and its parity checks, the legacy
// trust document, the cohort hand-off and the bridge's administration.
// The runs read their arguments, make their own checks and call the
// predecessor import (Server::Import) or the bridge operations. Stateless;
// safe from any request task.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/encoding.h"
#include "base/error.h"

namespace korvel::adminapi {

// The ten rows in their table order.
std::vector<Verb> v0Verbs();

// A 32-byte key from 64 hex digits (either case, tried first) or strict
// unpadded base64url; else "the key must be 32 bytes, base64url or hex".
Result<Bytes> decodeKey(std::string_view text);

}  // namespace korvel::adminapi
