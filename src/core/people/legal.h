// Legal texts and acceptances: the pin of the texts people accept (loaded and
// checked once at start-up, never changed while control runs), the terms a
// self-serve sign-up shows, the check of its acceptances, and the records of
// acceptances made at sign-up or reported by a person's app. The pin is
// read-only after start-up, so every function here is safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "protocol/records.h"
#include "store/db/models_fed.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Device;
}

namespace korvel::core {

struct Core;

// One pinned text, as the admin wire carries it.
using LegalText = adminclient::LegalText;

// The control configuration's "legal" object. LoadLegal fills words; it is
// never read from the configuration.
struct LegalPin {
  std::string base_url;
  std::vector<LegalText> docs;
  LegalText statement;
  std::string statement_file;
  std::string words;  // the statement's one line of words
};
BOOST_DESCRIBE_STRUCT(LegalPin, (), (base_url, docs, statement, statement_file))

// Checks the pin and reads the statement's words into it. No pin is no
// error. Every failure is a plain error that stops start-up.
Status LoadLegal(LegalPin* pin);

// The statement's words from the notice file: the fenced block under its
// one "## Text" heading, lines trimmed, blank ones dropped, joined by spaces.
Result<std::string> statementText(std::span<const uint8_t> notice);

// What GET /v1/admin/legal answers.
struct SignupTerms {
  std::string statement;
  std::vector<LegalText> texts;  // the documents in pinned order, then the statement
  bool operator==(const SignupTerms&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignupTerms, (), (statement, texts))

// The terms, or none when no pin is loaded.
std::optional<struct SignupTerms> SignupTerms(const Core& c);

// Refuses a self-serve sign-up's acceptances unless each pinned text is
// accepted, as pinned, within the hour before ts_ms (the request's time).
Status checkSignupAccepted(const Core& c, const std::vector<protocol::Acceptance>& accepted,
                           int64_t ts_ms);

// Records a sign-up's acceptances for the person in the caller's org
// transaction; the first failure is returned (and aborts the caller).
Status recordSignupAcceptances(const Context& ctx, store::Tx& tx, const OrgID& org,
                               const PersonID& person, const KeyID& kid,
                               const std::vector<protocol::Acceptance>& accepted);

// Records the click-wrap acceptances a person's device reports (already
// checked against the request time) in the caller's transaction, with one
// legal.accept audit line when any row is new. A device kind without a
// person gets the device-protocol refusal "policy_denied".
Status RecordAcceptances(const Context& ctx, store::Tx& tx,
                         const std::vector<protocol::Acceptance>& accepted,
                         const store::db::Device& device);

// Up to limit acceptance rows after the id, of one device when named, in
// id order; audited as acceptance.list by the actor. The device filter as
// the request sent it ("": none): one not of a device id's form lists
// nothing and is audited as sent.
Result<std::vector<store::db::Acceptance>> ListAcceptances(Core& c, const Context& ctx,
                                                           const OrgID& org, std::string_view actor,
                                                           std::string_view device_as_sent,
                                                           int64_t after, int32_t limit);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, struct korvel::core::SignupTerms);
