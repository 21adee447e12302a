// Test and benchmark inputs: real overlay CA certificates and a small org.
#pragma once

#include <cstdint>
#include <string>

#include "render/dadaze/model.h"
#include "render/profile/korvel.h"

namespace korvel::render::dadaze::testing {

IPAddr A(const char* s);    // a valid address text
IPPrefix P(const char* s);  // a valid prefix text
// The embedded native profile, loaded once.
const profile::KorvelProfile& Profile();

// A self-signed overlay CA (Ed25519 from a repeated seed byte) over network.
struct TestCA {
  std::string sha;
  std::string pem;
};
TestCA MakeCA(uint8_t seed, const std::string& name, const std::string& network);

// An org with two CAs ("A" and "B" as made by MakeCA 1 and 2), networks
// fd00:1::/48 and 100.124.4.0/22, two lighthouses (the first with an
// alternate IPv4 address), one relay, zones "office" (profiles and ping)
// and "vault" (techs only), and a port catalog "web" {80, 443}, "ssh" {22}.
Org SampleOrg();
// A partner CA under a grant (seed 10 + n), network 10.(50+n).0.0/16.
Partner SamplePartner(int n);

}  // namespace korvel::render::dadaze::testing
