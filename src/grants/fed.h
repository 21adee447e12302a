// The records of the federation routes under /v1/fed/: the sealed request
// every instance sends (FedReq, the body of a "fed-req" envelope), the
// grants route's answer (FedResp), the signed intake refusal (FedRefusal,
// the body of a "fed-resp" envelope), the home routes' answer (HomeResp)
// and one CA of the bundle route (caOut). Plain values; byte members travel
// as padded standard base64.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "protocol/home_approval.h"

namespace korvel::grants {

// Request and envelope bodies are read up to this many bytes; one more is
// read from the wire so that an over-long body reaches the envelope check.
inline constexpr size_t kFedBodyRead = 65537;
// Answers from peers are read up to this many bytes.
inline constexpr size_t kFedAnswerLimit = 4194304;

struct FedReq {
  int64_t pv = 0;
  std::string op;  // "grant", "list", "home-approval", "home-first-use"
  std::string from;
  std::string to;
  int64_t ts = 0;  // Unix milliseconds
  std::string nonce;
  Bytes trust;
  Bytes doc;
  std::string peer;
  std::string key;
  std::string sub;
  std::string kind;
  Bytes proof;
  std::optional<protocol::HomeIdentity> id;
  Bytes home_proof;
  json::RawJson assertion;
  std::string req_hash;
  std::string statement;

  static constexpr std::array<std::string_view, 11> kJsonOmitEmpty{
      "doc", "peer",       "key",       "sub",      "kind",     "proof",
      "id",  "home_proof", "assertion", "req_hash", "statement"};

  // Attached by VerifyFed after a successful check; never sent.
  int64_t Epoch = 0;
  std::vector<std::string> URLs;
};
BOOST_DESCRIBE_STRUCT(FedReq, (),
                      (pv, op, from, to, ts, nonce, trust, doc, peer, key, sub, kind, proof, id,
                       home_proof, assertion, req_hash, statement))

struct FedResp {
  std::string state;
  Bytes doc;
  Bytes trust;
  std::string error;
  bool intake = false;
  Bytes signed_;

  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"doc", "trust", "error", "intake",
                                                                  "signed"};

  // Never sent: the receiver must not record the sender as a peer (a revoke
  // of an id never held); the sender verified the signed intake refusal.
  bool NoPeer = false;
  bool Verified = false;
};
BOOST_DESCRIBE_STRUCT(FedResp, (), (state, doc, trust, error, intake, signed_))

struct FedRefusal {
  int64_t pv = 0;
  std::string req;
  std::string from;
  std::string to;
  std::string grant;
  bool intake = false;
  std::string reason;
  int64_t ts = 0;
};
BOOST_DESCRIBE_STRUCT(FedRefusal, (), (pv, req, from, to, grant, intake, reason, ts))

struct HomeResp {
  Bytes signed_;
  Bytes trust;
  std::string error;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"signed", "trust", "error"};
};
BOOST_DESCRIBE_STRUCT(HomeResp, (), (signed_, trust, error))

struct caOut {
  std::string ca_sha;
  std::string state;
  std::string pem;
  json::RawJson proof;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"proof"};
};
BOOST_DESCRIBE_STRUCT(caOut, (), (ca_sha, state, pem, proof))

// A fresh request nonce: 16 random bytes in unpadded base64url.
std::string newNonce();

}  // namespace korvel::grants

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::grants::FedReq);
KORVEL_JSON_EXTERN(Marshal, korvel::grants::HomeResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::grants::FedReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::grants::FedResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::grants::HomeResp);
