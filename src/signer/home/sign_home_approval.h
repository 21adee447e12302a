// SignHomeApproval: the home's answer about a known device key of one of
// its people, asked by another org. It signs only on evidence it checks
// itself (the device's own request to the asking org, the asking org's
// first-use note, or an earlier answer to the same question) and reads the
// answer's facts from the database. Thread-safe; takes no lock.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/home_ask_kind.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/home_approval.h"
#include "registry/state.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

struct SignHomeApprovalReq {
  std::string home;  // this instance's org that answers
  std::string aud;   // the asking org; never home
  NamedKey kid;      // the device key asked about
  std::string sub;   // the person's user id at home
  // "admin" or "tech"; text here so that another text gets the refusal
  // "kind %q" after the checks of the fields above (see SignHomeApproval).
  std::string kind;
  std::string req;  // the asking side's request hash the answer repeats
  Bytes proof;      // a "dev-req" envelope the device sent to aud
  Bytes note;       // a "fed-req" envelope from aud holding a first-use note
  std::string request_id;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"req", "proof", "note",
                                                                  "request_id"};
};
BOOST_DESCRIBE_STRUCT(SignHomeApprovalReq, (),
                      (home, aud, kid, sub, kind, req, proof, note, request_id))

Result<EnvelopeResp> SignHomeApproval(Service& s, const Context& ctx,
                                      const SignHomeApprovalReq& req);

// What a first visit adds to an answer.
struct homeVisit {
  std::string nonce;  // the home proof's nonce
  protocol::HomeIdentity idp;
};

// Turns a refusal into the operation's answer (it writes the refused audit
// row) and returns it.
using HomeRefusal = std::function<Error(Error)>;

// The common signing path of answers: reads the home's facts, requires the
// evidence, seals under the controller key and writes the audit row. kind is
// q.kind as read.
Result<EnvelopeResp> writeHomeApproval(const Service& s, const Context& ctx,
                                       const SignHomeApprovalReq& q, HomeAskKind kind,
                                       const std::optional<homeVisit>& visit, Time now,
                                       std::string_view request_id, const HomeRefusal& refuse);

// Writes the "SignHomeApproval.refused" row of the question (with visit =
// true for a first visit; a failure to write it is ignored) and gives back
// err.
Error homeApprovalRefused(const Service& s, const Context& ctx, const SignHomeApprovalReq& q,
                          std::string_view request_id, bool visit, Error err);

// The checks of a first-use note after the asking org's registry state was
// read (aud_state: none when the registry doesn't hold the org): the note's
// signature by aud's controller, its fields against the question, and the
// device's home statement inside it.
Status noteChecks(const Service& s, const Context& ctx, Time now, const SignHomeApprovalReq& q,
                  const registry::OrgState* aud_state);

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::SignHomeApprovalReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::SignHomeApprovalReq);
