// The records of an audit export: one exported line and one page of them.
// The client writes pages to its export file and checks them offline with
// Hash and the Span control answered for the same range. Plain records.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace korvel::auditexport
