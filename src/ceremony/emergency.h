// The message an Owner's emergency key signs to approve one admin device:
// the same bytes on the client that signs and on control that checks.
#pragma once

#include <string>
#include <string_view>

namespace korvel::ceremony {

// Four fields, each a 4-byte big-endian length and its bytes: the label
// "korvel/1/owner-emergency", the org id, the device's key id and the set
// id upper-cased.
std::string EmergencyMessage(std::string_view org, std::string_view kid, std::string_view set_id);

}  // namespace korvel::ceremony
