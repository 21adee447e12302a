// The key-import ceremony's two files and the strict reading of every
// ceremony file. A ceremony file is one JSON object that begins with "v"
// (always 1) and "type" (its type name); byte strings are padded standard
// base64. The reseal files are in signer/tpm/reseal.h. Plain values and
// pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "protocol/strict_json.h"

namespace korvel::signer {

inline constexpr std::string_view kImportRequestType = "korvel-import-request";
inline constexpr std::string_view kImportBundleType = "korvel-import-bundle";
// The largest ceremony file read.
inline constexpr size_t kCeremonyFileLimit = 1 << 20;

// Written on the signer host: the import transport key that bundles are
// sealed to.
struct ImportRequest {
  int64_t v = 1;
  std::string type;
  std::string controller_id;  // for the custodians; left out when empty
  Bytes transport_pub;        // the import transport public key (32 bytes)
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"controller_id"};
  bool operator==(const ImportRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImportRequest, (), (v, type, controller_id, transport_pub))

// Written offline, one per key: the key's seed sealed to the request's
// transport key under "korvel/1/import\n" + ref + "\n" + class + "\n" + org.
struct ImportBundle {
  int64_t v = 1;
  std::string type;
  std::string ref;
  std::string class_;  // "ca", "anchor", "controller" or "registry-allocator"
  NamedOrg org;        // the org of an org key, as written; left out when empty
  Bytes public_;       // the key's Ed25519 public key (32 bytes)
  Bytes transport_pub;
  Bytes sealed;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"org"};
  bool operator==(const ImportBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImportBundle, (), (v, type, ref, class_, org, public_, transport_pub, sealed))

// "not a <type> (v1) file: type <quoted found type> v<found v>" unless the
// file's "v" is 1 and its "type" is `type`.
Status checkCeremonyHeader(std::string_view data, std::string_view type);

// Strictly decodes data (1 MiB at most, one object, no duplicate members)
// into *target, then checks its v and type. A decoding failure reads
// "<type>: <error>".
template <class T>
Status ParseCeremonyFile(std::string_view data, std::string_view type, T* target) {
  if (Status st = protocol::DecodeStrict(data, kCeremonyFileLimit, target); !st)
    return Fail(Error::Prefix(type, st.error()));
  return checkCeremonyHeader(data, type);
}
template <class T>
Status ParseCeremonyFile(std::span<const uint8_t> data, std::string_view type, T* target) {
  return ParseCeremonyFile(AsText(data), type, target);
}

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, struct korvel::signer::ImportRequest);
KORVEL_JSON_EXTERN(Marshal, struct korvel::signer::ImportBundle);
KORVEL_JSON_EXTERN(Marshal, struct korvel::signer::ImportRequest);
KORVEL_JSON_EXTERN(Unmarshal, struct korvel::signer::ImportBundle);
