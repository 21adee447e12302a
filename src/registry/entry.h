// Registry log entries: the allocator's signed record that puts one
// statement at the next position of the global log. Sealing and parsing
// them; the allocator's signature is checked by the fold, with the key in
// force for the entry's gseq. Pure functions.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"

namespace korvel::registry {

// The entry body; members in wire order.
struct Entry {
  int64_t gseq = 0;
  std::optional<std::string> gprev;  // null at gseq 0 (written, not left out)
  std::string statement;             // Hash of the statement body it logs
  std::string org;
  std::string ts;  // RFC 3339
  bool operator==(const Entry&) const = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (gseq, gprev, statement, org, ts))

struct ParsedEntry {
  protocol::Envelope Env;
  std::string Raw;  // the envelope's bytes as received
  Bytes Body;
  Entry E;
  std::string Hash;  // Hash of Body, which the next entry names in gprev
};

// Encodes the entry and seals it as a "registry-entry" envelope without an
// embedded key; the marshalled envelope.
Result<std::string> SealEntry(const protocol::Signer& signer, int64_t gseq,
                              std::optional<std::string> gprev, std::string_view statement,
                              std::string_view org, std::string_view ts);

// Form only: an envelope of purpose "registry-entry" whose body is a strict
// Entry. The signature is not checked.
Result<ParsedEntry> ParseEntry(std::string_view data);
inline Result<ParsedEntry> ParseEntry(std::span<const uint8_t> data) {
  return ParseEntry(AsText(data));
}

}  // namespace korvel::registry

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::registry::Entry);
KORVEL_JSON_EXTERN(Marshal, korvel::registry::Entry);
