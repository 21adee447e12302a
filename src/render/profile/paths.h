// The file paths of a machine's overlay CA bundle, certificate and key, as
// both render profiles and a machine's own report carry them.
#pragma once

#include <boost/describe.hpp>
#include <string>

namespace korvel::render::profile {

struct PKIPaths {
  std::string ca;
  std::string cert;
  std::string key;
  bool operator==(const PKIPaths&) const = default;
};
BOOST_DESCRIBE_STRUCT(PKIPaths, (), (ca, cert, key))

}  // namespace korvel::render::profile
