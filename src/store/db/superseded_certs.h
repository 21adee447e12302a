// The check-in identity notes' own statement: the PEMs of a device's superseded
// certificates, the only ones a blocked-certificate check-in can report, so the
// check-in reads no other certificate column or row. Each statement is one
// typed function, written at build time from its text in
// superseded_certs_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/params.h"

namespace korvel::store::db {

struct SupersededCertRow {
  std::string fp;
  std::string pem;
  bool operator==(const SupersededCertRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SupersededCertRow, (), (fp, pem))

// Latest expiry first.
Result<std::vector<SupersededCertRow>> ListSupersededCerts(const Context& ctx, DBTX& db,
                                                           const OrgAndMaybeDevice& args);

}  // namespace korvel::store::db
