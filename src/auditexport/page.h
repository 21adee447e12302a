// The records of an audit export: one exported line, one page of them and
// the manifest that closes an export file. The client writes pages to its
// export file and checks them offline with Hash and the Span control
// answered for the same range. Plain records.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auditexport/hash.h"
#include "base/json.h"

namespace korvel::auditexport {

// One line of an org's chain as exported.
struct Row {
  int64_t id = 0;
  std::string ts;  // UTC, RFC 3339, trailing fraction zeros dropped
  std::string actor;
  std::string verb;
  std::string subject;
  std::string detail;     // the stored detail's JSON text
  std::string prev_hash;  // lower-case hex; empty for the org's first line
  std::string hash;       // lower-case hex
  bool operator==(const Row&) const = default;
};
BOOST_DESCRIBE_STRUCT(Row, (), (id, ts, actor, verb, subject, detail, prev_hash, hash))

// One page of an export, oldest line first; next is the last line's id when
// the page is full (the "after" of the next page), else 0.
struct Page {
  std::string org_id;
  std::vector<Row> rows;
  int64_t next = 0;
  std::string retention;
  bool operator==(const Page&) const = default;
};
BOOST_DESCRIBE_STRUCT(Page, (), (org_id, rows, next, retention))

// The format name of an export file's manifest and the retention sentence
// every manifest and verification carries.
inline constexpr std::string_view kFormat = "korvel-audit-export/1";
inline constexpr std::string_view kRetention =
    "Audit is kept 365 days, then deleted automatically.";

// The last line of an export file: what the rows above it claim to be.
struct Manifest {
  std::string format;
  std::string org_id;
  std::string since;  // as the caller gave it; omitted when empty
  std::string until;  // as the caller gave it; omitted when empty
  int64_t rows = 0;
  int64_t first_id = 0;         // omitted when zero
  int64_t last_id = 0;          // omitted when zero
  std::string first_prev_hash;  // empty without rows or from the org's first row
  std::string last_hash;        // empty without rows
  std::string exported_at;      // UTC, whole seconds
  std::string retention;
  std::vector<Checkpoint> checkpoints;  // never absent, empty when none

  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"since", "until", "first_id",
                                                                  "last_id"};
  bool operator==(const Manifest&) const = default;
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (format, org_id, since, until, rows, first_id, last_id, first_prev_hash,
                       last_hash, exported_at, retention, checkpoints))

}  // namespace korvel::auditexport

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::auditexport::Manifest);
KORVEL_JSON_EXTERN(Unmarshal, korvel::auditexport::Row);
KORVEL_JSON_EXTERN(Marshal, korvel::auditexport::Manifest);
KORVEL_JSON_EXTERN(Marshal, korvel::auditexport::Row);
KORVEL_JSON_EXTERN(Unmarshal, korvel::auditexport::Page);
KORVEL_JSON_EXTERN(Marshal, korvel::auditexport::Page);
