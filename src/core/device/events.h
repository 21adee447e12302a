// Device events: the cut of an event's detail before it is stored, shared
// by a check-in's reported events and the refused TLS requests. A pure
// function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::core {

// The most bytes of a device event's detail.
inline constexpr size_t kTLSEventDetailMax = 512;

// The text cut to at most kTLSEventDetailMax bytes at a character
// boundary, invalid UTF-8 and NUL bytes replaced, so it always stores.
std::string tlsEventDetail(std::string_view text);

}  // namespace korvel::core
