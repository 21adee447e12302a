// Admin consent: a tenant administrator approves the product's application
// for the whole tenant in the browser; the answer comes back to the loopback
// server, and only the first request with the right state counts.
#pragma once

#include <boost/describe.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "signin/flow.h"
#include "signin/loopback.h"

namespace korvel::signin {

struct ConsentResult {
  std::string tenant;
  bool granted = false;
};
BOOST_DESCRIBE_STRUCT(ConsentResult, (), (tenant, granted))

struct Consent {
  std::string tenant;     // the tenant id or a verified domain
  std::string client_id;  // the product's application id
  std::string authority;  // empty: kEntraAuthority
  OpenFn open;            // absent: OpenBrowser

  // How the loopback server is made.
  std::shared_ptr<const LoopbackListener> listener = std::make_shared<LocalLoopback>();

  // The context bounds the wait for the answer.
  Result<ConsentResult> Run(const Context& ctx) const;
};

}  // namespace korvel::signin

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signin::ConsentResult);
