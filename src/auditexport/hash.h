// The audit hash of an org's chain and the span record of an export. The
// writer of the chain and the export's offline check use the same Hash, so
// a line hashes alike wherever it is checked. Pure functions: safe from any
// thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/timefmt.h"

namespace korvel::auditexport {

// SHA-256 over the seven fields in this order, each a 4-byte big-endian
// length and its bytes, with no label first: the previous line's hash
// (empty for an org's first line), the org id, the time in UTC as RFC 3339
// with "Z" and only the fraction digits needed (at most nine: an export
// written elsewhere may carry nanoseconds), actor, verb, subject and the
// detail's JSON text.
Digest Hash(std::span<const uint8_t> prev, std::string_view org_id, NanoTime ts,
            std::string_view actor, std::string_view verb, std::string_view subject,
            std::string_view detail);

// A line the instance's audit anchors vouch for: its id and hex hash.
struct Checkpoint {
  int64_t id = 0;
  std::string hash;
  bool operator==(const Checkpoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(Checkpoint, (), (id, hash))

// The summary of an org's lines in a time range.
struct Span {
  std::string org_id;
  int64_t rows = 0;
  int64_t first_id = 0;                 // omitted when zero
  int64_t last_id = 0;                  // omitted when zero
  std::string first_prev_hash;          // lower-case hex; empty when the first line has none
  std::string last_hash;                // lower-case hex
  std::vector<Checkpoint> checkpoints;  // never absent, empty when none

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"first_id", "last_id"};
  bool operator==(const Span&) const = default;
};
BOOST_DESCRIBE_STRUCT(Span, (),
                      (org_id, rows, first_id, last_id, first_prev_hash, last_hash, checkpoints))

}  // namespace korvel::auditexport

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::auditexport::Span);
KORVEL_JSON_EXTERN(Marshal, korvel::auditexport::Span);
