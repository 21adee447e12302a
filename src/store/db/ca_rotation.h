// The CA rotation's own statement: the trust document the signer sealed for an
// approved epoch, kept in the approval's detail (member "sealed") so that a
// finish stopped after the signing is repeated without signing again (the
// signer signs a body once per approval). Each statement is one typed function,
// written at build time from its text in ca_rotation_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

struct KeepSealedTrustDocParams {
  OrgID org_id;
  std::string id;
  std::string envelope_json;  // a JSON string of the envelope's bytes
};
BOOST_DESCRIBE_STRUCT(KeepSealedTrustDocParams, (), (org_id, id, envelope_json))

Result<int64_t> KeepSealedTrustDoc(const Context& ctx, DBTX& db,
                                   const KeepSealedTrustDocParams& args);

}  // namespace korvel::store::db
