// Test CAs and hosts for the engine: a CA of a repeated Ed25519 seed, host
// certificates with fresh X25519 keys, and the configuration text that runs
// a host on loopback. Values only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"

namespace korvel::dadaze::engine::testing {

struct TestCA {
  cert::testing::SoftKey key;
  cert::Certificate cert;
  std::string pem;
  std::string fingerprint;
};
// A CA over networks (empty: unrestricted), valid for a year around now
// unless from/until are given.
TestCA MakeCA(uint8_t seed, const std::string& name, const std::vector<std::string>& networks = {},
              Time from = Time{}, Time until = Time{});

struct TestHost {
  cert::Certificate cert;
  std::string cert_pem;
  std::string key_pem;
  Bytes priv;  // the X25519 private key
  std::string fingerprint;
};
struct HostSpec {
  std::string name;
  std::vector<std::string> networks;  // "fd00:71::2/64"
  std::vector<std::string> groups;
  std::vector<std::string> unsafe;
  Time from{}, until{};  // zero: a day either side of now
};
TestHost MakeHost(const TestCA& ca, const HostSpec& s);

// "key: |" followed by the text indented by indent + 2 spaces, as a YAML
// block scalar at that indentation.
std::string Block(const std::string& key, const std::string& text, int indent);

// A configuration for h under the CA PEMs given: pki inline, listen as
// given (127.0.0.1 and a free port by default), then extra (the other
// top-level sections, as YAML text); pki_extra joins the pki section
// (lines indented by two spaces).
std::string HostConfig(const std::string& ca_pems, const TestHost& h, const std::string& extra,
                       const std::string& listen = "host: 127.0.0.1\n  port: 0",
                       const std::string& pki_extra = "");

}  // namespace korvel::dadaze::engine::testing
