// An Owner's emergency key: an Ed25519 key whose private half exists only
// as three printed parts, any two of which rebuild it; and the message that
// key signs to approve one admin device, the same bytes on the client that
// signs and on control that checks. Pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "ceremony/secret.h"
#include "ceremony/shamir.h"

namespace korvel::ceremony {

// Four fields, each a 4-byte big-endian length and its bytes: the label
// "korvel/1/owner-emergency", the org id, the device's key id and the set
// id upper-cased.
std::string EmergencyMessage(std::string_view org, std::string_view kid, std::string_view set_id);

struct EmergencyKey {
  Bytes Public;
  std::string Set;
  std::vector<FixedBuf> Parts;  // the three part sheets, part 1 first
  void Wipe();
};

// A new key split 2-of-3 onto three part sheets dated `date`; every pair of
// parts is proven to rebuild it before it is returned.
Result<EmergencyKey> NewEmergencyKey(const RandomSource& random, std::string_view date);

// Seed followed by public key; the caller zeroes it.
using EmergencyPrivate = std::array<uint8_t, 64>;
// The key rebuilt from pasted text holding at least two parts.
Status RebuildEmergency(std::string_view text, EmergencyPrivate& out);

}  // namespace korvel::ceremony
