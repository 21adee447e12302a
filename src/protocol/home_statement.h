// Home statements (the home org's signed account of one person and the
// device keys they use) and home visit vouchers (its single-use permission for
// one visit): strict readers and sealers. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"
#include "protocol/home_approval.h"
#include "protocol/keys.h"

namespace korvel::protocol {

struct HomeVerifiedComputer {
  std::string kind;  // "same-machine" or "tpm"
};
BOOST_DESCRIBE_STRUCT(HomeVerifiedComputer, (), (kind))

// One device key of a statement and what it is approved for.
struct HomeStatementKey {
  std::string kid;
  std::string alg;
  std::string pub;
  std::string key_kind;
  std::vector<std::string> kinds;
  std::string status;
  std::string by;
  std::string link;
  std::optional<HomeVerifiedComputer> verified_computer;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"key_kind", "by", "link",
                                                                  "verified_computer"};

  Status Validate() const;
  Result<protocol::PublicKey> PublicKey() const;
};
BOOST_DESCRIBE_STRUCT(HomeStatementKey, (),
                      (kid, alg, pub, key_kind, kinds, status, by, link, verified_computer))

// The body of a "home-statement" envelope, signed by the home controller key.
struct HomeStatement {
  int64_t pv = 0;
  std::string home;
  std::string sub;
  std::vector<HomeIdentity> idp;
  std::vector<HomeStatementKey> keys;
  int64_t rev = 0;
  int64_t iat = 0;
  int64_t not_after = 0;
  std::optional<HomeApprovalPolicy> policy;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"idp", "policy"};

  Status Validate() const;
  // The listed key with that kid, or null.
  const HomeStatementKey* Key(std::string_view kid) const;
};
BOOST_DESCRIBE_STRUCT(HomeStatement, (), (pv, home, sub, idp, keys, rev, iat, not_after, policy))

// The body of a "home-visit" envelope: one visit's single-use permission.
struct HomeVisitVoucher {
  int64_t pv = 0;
  std::string home;
  std::string sub;
  HomeIdentity idp;
  std::string aud;
  std::string kid;
  std::string passkey;
  std::string nonce;
  int64_t iat = 0;

  Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(HomeVisitVoucher, (), (pv, home, sub, idp, aud, kid, passkey, nonce, iat))

Result<HomeStatement> ParseHomeStatement(std::string_view body);
Result<Envelope> SealHomeStatement(const Signer& signer, HomeStatement s);
Result<HomeVisitVoucher> ParseHomeVisitVoucher(std::string_view body);
Result<Envelope> SealHomeVisitVoucher(const Signer& signer, HomeVisitVoucher v);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HomeStatement);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::HomeVisitVoucher);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::HomeStatement);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::HomeVisitVoucher);
