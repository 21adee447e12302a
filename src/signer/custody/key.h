// Key classes, key references and key records: the names under which the
// signer keeps every private key, whatever backend holds it. Pure values
// and functions; safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"

namespace korvel::signer {

// A key class: "ca", "anchor", "controller", "registry-allocator", "dnsauth".
using KeyClass = std::string;
inline constexpr std::string_view kClassCA = "ca";
inline constexpr std::string_view kClassAnchor = "anchor";
inline constexpr std::string_view kClassController = "controller";
inline constexpr std::string_view kClassAllocator = "registry-allocator";
inline constexpr std::string_view kClassDNSAuth = "dnsauth";

// True for every class but "dnsauth": such keys are escrowed before use.
bool Escrowed(std::string_view key_class);

// "sk_<class>_<24 hex digits>".
using KeyRef = std::string;
inline constexpr std::string_view kKeyRefPattern = "^sk_([a-z-]+)_[0-9a-f]{24}$";

// A new reference of the class: 12 bytes from the system's random source.
KeyRef NewRef(std::string_view key_class);
// The class a reference names, or empty when it does not match the pattern.
std::string RefClass(std::string_view ref);

// One row of the signer's key table.
struct KeyRecord {
  KeyRef Ref;
  std::optional<OrgID> Org;  // none for an instance key
  KeyClass Class;
  std::string Backend;      // "envelope" or "transit"
  Bytes Public;             // 32-byte Ed25519 public key
  Bytes Sealed;             // the seed sealed under the KEK (envelope keys)
  std::string TransitPath;  // the key's name in the transit engine (transit keys)
  std::string EscrowRef;    // the escrow object's name; empty when not escrowed
  bool operator==(const KeyRecord&) const = default;
};

// A backend's evidence of its custody: {"backend": ..., "detail": {...}}.
struct BackendAttestation {
  std::string backend;
  std::map<std::string, json::RawJson> detail;
  bool operator==(const BackendAttestation&) const = default;
};
BOOST_DESCRIBE_STRUCT(BackendAttestation, (), (backend, detail))

// The answer naming one key: its ref, its key id ("ed25519") and public key.
struct KeyResp {
  std::string ref;
  std::string kid;
  Bytes pub;
  bool operator==(const KeyResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(KeyResp, (), (ref, kid, pub))

// Overwrites key material with zeros once it has been used.
void zero(std::span<uint8_t> bytes);

// Zero-fills the buffer it watches when the scope ends, on every way out.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(Bytes& b) : b_(b) {}
  ~ZeroOnExit() { zero(b_); }
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;

 private:
  Bytes& b_;
};

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::KeyResp);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::BackendAttestation);
KORVEL_JSON_EXTERN(Marshal, std::map<std::string, korvel::signer::KeyResp>);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::KeyResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::BackendAttestation);
KORVEL_JSON_EXTERN(Unmarshal, std::map<std::string, korvel::signer::KeyResp>);
