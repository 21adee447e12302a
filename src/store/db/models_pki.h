// Whole-row records of the CA, certificate-ledger and signer-key tables as
// the queries read them: one field per column in the table's
// column order, named after the column (also its JSON key), nullable
// columns as std::optional. Plain values; safe to share read-only between
// threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ca_state.h"
#include "base/cert_state.h"
#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/trust_doc_state.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/value.h"

namespace korvel::store::db {

// An overlay CA of an org.
struct Ca {
  std::string id;
  OrgID org_id;
  std::string ca_sha;
  std::string curve;
  std::vector<IPPrefix> networks;
  std::vector<IPPrefix> unsafe_networks;
  Time not_before{};
  Time not_after{};
  std::string pem;
  CaState state{};
  std::string signer_key_ref;
  Time created_at{};
  Time updated_at{};
  std::string origin;
  bool operator==(const Ca&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ca, (),
                      (id, org_id, ca_sha, curve, networks, unsafe_networks, not_before, not_after,
                       pem, state, signer_key_ref, created_at, updated_at, origin))

// A certificate the signer issued. networks keep their host bits (an
// address with the overlay's prefix length).
struct IssuedCert {
  std::string fp;
  OrgID org_id;
  std::string ca_id;
  std::optional<std::string> device_id;
  std::string subject_kind;
  Bytes host_pub;
  std::vector<IPPrefix> networks;
  std::vector<std::string> groups;
  Time not_before{};
  Time not_after{};
  std::string issuance_path;
  CertState state{};
  std::string pem;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> tech_user;
  std::optional<std::string> tech_kid;
  bool operator==(const IssuedCert&) const = default;
};
BOOST_DESCRIBE_STRUCT(IssuedCert, (),
                      (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, groups,
                       not_before, not_after, issuance_path, state, pem, created_at, updated_at,
                       tech_user, tech_kid))

// A key the signer holds: an org's (org_id set) or the instance's own.
struct SignerKey {
  std::string ref;
  std::optional<std::string> org_id;
  std::string class_;
  std::string backend;
  Bytes public_;
  std::optional<Bytes> sealed;
  std::optional<std::string> transit_path;
  std::string escrow_ref;
  Time created_at{};
  Time updated_at{};
  bool operator==(const SignerKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerKey, (),
                      (ref, org_id, class_, backend, public_, sealed, transit_path, escrow_ref,
                       created_at, updated_at))

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Ca>);
