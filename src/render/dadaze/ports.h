// Port values as they arrive from JSON (an integer, a floating-point number,
// a number's decimal text, or a text) and the operations every renderer and
// policy check shares on them. Pure functions.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "render/dadaze/yaml.h"

namespace korvel::render::dadaze {

// The decimal text of a JSON number, kept as written.
struct NumberText {
  std::string s;
  bool operator==(const NumberText&) const = default;
};
// Any other JSON value (null, boolean, list, object): never a valid port.
struct OtherValue {
  bool operator==(const OtherValue&) const = default;
};

struct PortValue {
  std::variant<OtherValue, int64_t, double, NumberText, std::string> v;

  PortValue() = default;
  PortValue(int64_t i) : v(i) {}
  PortValue(int i) : v(static_cast<int64_t>(i)) {}
  PortValue(double d) : v(d) {}
  PortValue(NumberText n) : v(std::move(n)) {}
  PortValue(std::string s) : v(std::move(s)) {}
  PortValue(const char* s) : v(std::string(s)) {}
  bool operator==(const PortValue&) const = default;
};

// JSON numbers decode as integers (or floating-point numbers when they have
// a fraction or exponent), strings as texts, anything else as OtherValue.
Status JsonRead(const boost::json::value& v, PortValue& out);

// The value a configuration holds for a port: an integer, a text (a number
// text as written), a floating-point number, or none.
Value PortToValue(const PortValue& v);

// A whole floating-point number or a base-10 number text becomes an integer;
// anything else is returned unchanged.
PortValue NormNum(const PortValue& v);

// After NormNum: an integer in 1..65535, or a text "lo-hi" of two canonical
// decimal ports with lo < hi.
bool ValidProfilePort(const PortValue& v);

// One port profile of an org's catalog.
struct CatalogEntry {
  std::vector<PortValue> ports;
};

using PortCatalog = std::map<std::string, CatalogEntry, std::less<>>;

// The valid ports of the named profiles, normalised, each once, in order of
// first appearance; unknown names and invalid values are dropped.
std::vector<PortValue> ExpandProfiles(const std::vector<std::string>& names,
                                      const PortCatalog& catalog);

}  // namespace korvel::render::dadaze

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::render::dadaze::PortValue>);
