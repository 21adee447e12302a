// A visitor's home word in a tech mint: the home statement the person
// carried, or the signed answer the home org gave to this instance's own
// question, each verified against the home's registry-anchored trust. Only
// reads; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "fedtrust/fedtrust.h"
#include "protocol/keys.h"
#include "signer/service.h"
#include "store/store.h"

namespace korvel::signer {

// What is asked of one person's home: for the tech the request's four home
// envelopes, for a deciding Admin the four approver envelopes.
struct HomeMaterial {
  std::string person;  // user id here
  std::string kind;    // "tech" or "admin"
  protocol::PublicKey key;
  Bytes question;   // this instance's "fed-req"
  Bytes answer;     // the home's "home-approval"
  Bytes statement;  // a carried "home-statement"
  Bytes trust;      // the home's trust document
  Time now{};
};

// The home's word about the person's key, when there is one.
struct HomeWord {
  std::optional<fedtrust::Answer> answer;
  bool approves = false;
};

// A home status that a device's approval here can't outweigh.
inline bool liftedOnlyAtHome(std::string_view status) {
  return status == "revoked" || status == "blocked" || status == "retired";
}

// The person's home subject, or none; "this person was removed here" for a
// removed person; the read's failure (no row included) as it is.
Result<std::optional<std::string>> userHomeSub(const Context& ctx, store::Tx& tx,
                                               std::string_view user);

// The person's subject at home: the home subject, else the user id.
Result<std::string> subAtHome(const Service& s, const Context& ctx, std::string_view user);

// The body hash of this instance's own question about (kid, sub, kind)
// from org to home, signed by this instance's controller key.
Result<std::string> ownQuestion(const Service& s, const Context& ctx, std::string_view question,
                                const OrgID& org, std::string_view home, std::string_view kid,
                                std::string_view sub, std::string_view kind);

// A carried statement's word: an answer built from it, approving or not.
Result<HomeWord> carriedHome(const Service& s, const Context& ctx, const OrgID& org,
                             std::string_view home, const HomeMaterial& m);

// A signed answer's word, the answer to this instance's own question.
Result<HomeWord> verifiedHome(const Service& s, const Context& ctx, const OrgID& org,
                              std::string_view home, const HomeMaterial& m);

// The carried statement (carried) or the signed answer (not carried); no
// word at all when that one envelope is empty. A home that says no is an
// answer that does not approve, not an error.
Result<HomeWord> homeWord(const Service& s, const Context& ctx, bool carried, const OrgID& org,
                          std::string_view home, const HomeMaterial& m);

}  // namespace korvel::signer
