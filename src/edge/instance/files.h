// The files an edge host leaves in a hosted instance's folder for it to
// start from: its parameters, its identity and its countersigned join code.
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "protocol/placement.h"

namespace korvel::edge::instance {

// "params.json".
struct Params {
  std::string control_url, controller_id, org, anchor, placement, kind, name;
  int64_t port = 0;
  bool operator==(const Params&) const = default;
};
BOOST_DESCRIBE_STRUCT(Params, (),
                      (control_url, controller_id, org, anchor, placement, kind, name, port))

// "code.json".
struct CodeFile {
  std::string code;
  protocol::PlacementProof proof;
  bool operator==(const CodeFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(CodeFile, (), (code, proof))

// "identity.json": the device client's two keys, standard base64.
struct IdentityFile {
  Bytes seed, host;
};
BOOST_DESCRIBE_STRUCT(IdentityFile, (), (seed, host))

}  // namespace korvel::edge::instance

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::instance::CodeFile);
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::instance::IdentityFile);
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::instance::Params);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::instance::CodeFile);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::instance::IdentityFile);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::instance::Params);
