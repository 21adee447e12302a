// The records of the home federation: a question to a person's home org,
// its signed answer, what a carried home statement gives, and a home
// statement made for a person's key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "protocol/home_approval.h"

namespace korvel::protocol {
struct HomeStatement;
}

namespace korvel::core {

// One question to a person's home org.
struct HomeAsk {
  std::string Org;   // the asking org
  std::string Home;  // the home org id
  std::string Kid;
  std::string UserID;
  std::string Kind;     // "tech" or "admin"
  std::string HomeSub;  // the person's subject at a home on another controller
  Bytes Proof;          // the request's proof
  bool Fresh = false;   // ask anew rather than accept a stored answer
  bool Quick = false;   // don't wait long: the home already failed in this pass
  bool Listing = false;
};

// A home's signed answer.
struct HomeAnswer {
  std::string Sub;
  std::string Status;
  Bytes Envelope;
  Bytes Trust;
  Bytes Request;
  Time Iat{};
  Time NotAfter{};
  std::optional<protocol::HomeApprovalPolicy> Policy;
  int64_t Rev = 0;
  int64_t Epoch = 0;
  Time Asked{};
};

// What a carried home statement gives.
struct CarriedAnswer {
  std::string Status;
  Time Until{};
  std::optional<protocol::HomeApprovalPolicy> Policy;
};

// A home statement the signer made for a person's key: the envelope as
// sent, and the statement it carries.
struct HomeStatementAnswer {
  Bytes envelope;
  std::shared_ptr<const protocol::HomeStatement> statement;
};

}  // namespace korvel::core
