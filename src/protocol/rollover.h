// Root key rollovers: the record, signed by both the old and the new offline
// root, that hands the root over; and the chain of roots rebuilt from an
// anchor and a set of rollovers, optionally held against a pin of roots seen
// before. Pure functions; nothing is shared between calls.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/keys.h"

namespace korvel::protocol {

// "protocol: root chain"; every error of rollovers and chains wraps it.
extern const Error kErrRootChain;
// The chain is shorter than the pin or names another root at a pinned seq.
extern const Error kErrRootChainPinned;

// The signed body of a rollover.
struct RootRollover {
  std::string type;  // "korvel-root-rollover"
  int64_t spec = 0;  // 1
  int64_t seq = 0;   // the new root is the root of epoch seq
  std::string root_kid;
  std::string root_pub;
  std::string new_root_kid;
  std::string new_root_pub;
  int64_t from_delegation_seq = 0;
  std::string issued_at;  // RFC 3339; never checked

  // The record's own field rules.
  Status check() const;
};
BOOST_DESCRIBE_STRUCT(RootRollover, (),
                      (type, spec, seq, root_kid, root_pub, new_root_kid, new_root_pub,
                       from_delegation_seq, issued_at))

struct RolloverSig {
  std::string kid;
  std::string alg;
  std::string role;  // "root" or "new-root"
  std::string s;
};
BOOST_DESCRIBE_STRUCT(RolloverSig, (), (kid, alg, role, s))

// The file and wire form: one body, two signatures.
struct RolloverEnvelope {
  int64_t tv = 0;
  std::string p;
  std::string b;
  std::vector<RolloverSig> sigs;
};
BOOST_DESCRIBE_STRUCT(RolloverEnvelope, (), (tv, p, b, sigs))

struct ParsedRollover {
  RootRollover R;
  PublicKey Root;
  PublicKey NewRoot;
  std::string BodyHash;  // two rollovers are the same iff these are equal
};

struct RootEpoch {
  PublicKey Key;
  int64_t Seq = 0;
  int64_t FromDelegationSeq = 0;
};

struct RootPin {
  std::vector<std::string> kids;  // entry i: the root of epoch i
  bool operator==(const RootPin&) const = default;
};
BOOST_DESCRIBE_STRUCT(RootPin, (), (kids))

struct RootChain {
  std::vector<RootEpoch> Epochs;  // by Seq, from 0, without gaps

  // The epochs' key ids in order: what a caller keeps as a RootPin.
  std::vector<std::string> Pin() const;
  Status checkPin(const RootPin& pin) const;
};

// Signs a rollover from root to newRoot; seq, from_delegation_seq and
// issued_at come filled. Returns the envelope's JSON.
Result<std::string> SealRootRollover(const Signer& root, const Signer& newRoot, RootRollover r);
// Reads a rollover envelope and verifies both signatures.
Result<ParsedRollover> ParseRootRollover(std::string_view data);
// Rebuilds the chain of roots through anchor from rollovers (any order,
// duplicates allowed); pin, when given and naming the anchor, must be met.
Result<RootChain> NewRootChain(const PublicKey& anchor, const std::vector<std::string>& rollovers,
                               const RootPin* pin = nullptr);
// True iff every served rollover parses and every held one parses and is
// served at the same seq with the same body.
bool ExtendsRollovers(const std::vector<std::string>& held, const std::vector<std::string>& served);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::RolloverEnvelope);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::RootRollover);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::RolloverEnvelope);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::RootRollover);
