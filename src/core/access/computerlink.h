// The computer link step: a person signed in at home from a computer with
// their approved admin key (the command-line client's console key) records
// that a tech key (the computer's local agent's machine key) is the same
// computer, on the agent's same-machine proof made over this very request.
// The link gives neither key any standing. Safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "protocol/join.h"

namespace korvel::core {

struct Core;

// What the link step takes: the nonce of the admin request that carries it
// (the agent's proof is made over it) and the agent's proof (its kid, alg,
// pub and sig are read).
struct ComputerLinkInput {
  std::string nonce;
  protocol::JoinTech tech;
};

struct ComputerLinkResult {
  std::string tech_kid;
  std::string link;   // "same-machine" for a new link, else the existing link's kind
  bool new_ = false;  // this call wrote the link
};
BOOST_DESCRIBE_STRUCT(ComputerLinkResult, (), (tech_kid, link, new_))

// Links the caller's approved admin key admin_kid with the agent's key for
// user_id in their home org (none: a caller without a key, whom no admin
// device row holds). A repeated call for the same two keys and person
// answers new false and writes nothing.
Result<ComputerLinkResult> LinkComputer(Core& c, const Context& ctx, const OrgID& org,
                                        const PersonID& user_id,
                                        const std::optional<KeyID>& admin_kid,
                                        const ComputerLinkInput& in);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::ComputerLinkResult);
