// An org's single sign-on settings as a profile keeps them and control
// announces them.
#pragma once

#include <boost/describe.hpp>
#include <string>

namespace korvel::signin {

struct SSO {
  std::string issuer;
  std::string client_id;
  std::string api_scope;
  bool operator==(const SSO&) const = default;
};
BOOST_DESCRIBE_STRUCT(SSO, (), (issuer, client_id, api_scope))

}  // namespace korvel::signin
