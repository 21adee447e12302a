// The registry's stored columns turned back into wire bytes. Every reader
// of the stored log (the registry server's statements route, the static
// mirror, the control role's held copy) rebuilds statement envelopes here,
// so all of them carry the same bytes. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace korvel::registry {

// {tv 1, p "registry", b: body, sigs: the stored JSON list}, encoded by the
// envelope's own encoder. Stored signatures that don't decode leave the
// list empty.
std::string StoredStatementEnvelope(std::span<const uint8_t> body, std::string_view sigs_json);

// The stored form of a hash or link text: its strict base64url decoding,
// else the text's own bytes (which the database then refuses unless they
// are 32 long).
Bytes HashBytes(std::string_view hash);

}  // namespace korvel::registry
