// Admin and tech pairs: a computer that isn't approved yet leaves two
// requests of one person, its console key's pending admin-device request and
// its machine key's pending "tech-device" approval. An Admin lists the pairs
// waiting in an org and approves or denies both in one transaction; each
// row keeps its own audit line and both lines carry one group id. The
// listing matches requests by join id, or by computer name as a hint only;
// a decision re-checks the person, the states and the join ids, never the
// names. Safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/service/errors.h"

namespace korvel::core {

struct Core;

struct PairTech {
  std::string approval;  // the "tech-device" approval's id
  std::string kid;
  std::string name;
  Time at{};  // when the approval was filed
};
BOOST_DESCRIBE_STRUCT(PairTech, (), (approval, kid, name, at))

struct PairAdmin {
  std::string kid;
  std::string name;
  Time at{};  // when the admin device row was made
};
BOOST_DESCRIBE_STRUCT(PairAdmin, (), (kid, name, at))

// One pair of the listing.
struct Pair {
  std::string user;
  std::string person;  // "<display name> (<ident>, <id>)"
  PairTech tech;
  PairAdmin admin;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (user, person, tech, admin))

// The org's waiting pairs: each person's pending, unexpired tech-device
// approvals, oldest first, each with the newest matching pending admin
// request of that person not taken by an earlier pair.
Result<std::vector<Pair>> Pairs(Core& c, const Context& ctx, const OrgID& org);

// Approves the tech-device approval and the admin device admin_kid as one
// computer, for actor (decision: the caller's signed request envelope), in
// one org transaction; the Admins are told after the commit. The answer is
// the group id, made before the transaction, also beside an error.
// admin_kid as the operator typed it: the approval's own checks answer
// first, so a kid not of its form is "not found" only once the approval has
// been read and held, an answer no check of the form beforehand could give.
Answered<std::string> ApprovePair(Core& c, const Context& ctx, const OrgID& org,
                                  std::string_view approval_id, const ids::Named<KeyID>& admin_kid,
                                  std::string_view actor, std::span<const uint8_t> decision);

// Denies the approval and removes both pending requests in one org
// transaction. The answer is the group id, also beside an error. admin_kid
// as ApprovePair takes it.
Answered<std::string> DenyPair(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view approval_id, const ids::Named<KeyID>& admin_kid,
                               std::string_view actor);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::Pair>);
