// The single sign-on diagnosis: one real browser sign-in, its tokens decoded
// (not verified: control verifies, this only explains), what control will
// check, and one refresh, reported step by step with the fix in the
// provider's terms. Nothing is kept or sent anywhere.
#pragma once

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "signin/flow.h"

namespace korvel::signin {

struct CheckItem {
  std::string name;
  bool ok = false;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(CheckItem, (), (name, ok, detail))

struct CheckReport {
  bool ok = false;
  std::string issuer;
  std::vector<CheckItem> checks;
};
BOOST_DESCRIBE_STRUCT(CheckReport, (), (ok, issuer, checks))

// Never fails: every error is a failing item, and the report says where it
// stopped. group: a group id the tokens must carry (empty: none).
CheckReport Check(const Context& ctx, const Flow& flow, std::string_view group,
                  std::string_view nonce, Time now);

// A JWT's payload as a JSON object.
Result<boost::json::object> claims(std::string_view token);
// What is wrong with an access token; empty when nothing is.
std::string accessProblem(const boost::json::object& claims, std::string_view issuer,
                          std::string_view client_id, std::string_view scope);
// The token's issue time against now: the problem (empty when fine) and the
// skew in whole seconds.
std::pair<std::string, std::chrono::seconds> clockProblem(const boost::json::object& claims,
                                                          Time now);

// A duration as 1h2m3s, leading zero units left out, "0s" for none.
std::string FormatSkew(std::chrono::seconds d);

// The provider's constant issuer forms.
inline constexpr std::string_view kEntraV1IssuerPrefix = "https://sts.windows.net/";
inline constexpr std::string_view kEntraAuthority = "https://login.microsoftonline.com";

}  // namespace korvel::signin

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signin::CheckReport);
