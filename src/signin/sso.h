// An org's single sign-on settings as a profile keeps them and control
// announces them.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/json.h"

namespace korvel::signin {

struct SSO {
  std::string issuer;
  std::string client_id;
  std::string api_scope;
  bool operator==(const SSO&) const = default;
};
BOOST_DESCRIBE_STRUCT(SSO, (), (issuer, client_id, api_scope))

}  // namespace korvel::signin

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signin::SSO);
