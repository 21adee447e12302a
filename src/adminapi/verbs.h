// The admin verb records and the verb table: the verb as the table holds it
// (and as GET /v1/admin/verbs writes it), the authenticated caller, the
// rules that say whether one call needs a step-up, may share one or may
// ride the write window, and the fixed sets those rules consult. Verb
// records and the fixed sets are read-only once built and safe to read from
// every request task; a Principal is one request's copy.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/wire.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/role.h"
#include "base/verb_role.h"
#include "core/identity/actor_role.h"
#include "core/identity/browser.h"
#include "core/service/errors.h"
#include "protocol/stepup.h"

namespace korvel::adminapi {

class Server;

// The authenticated caller of one admin request: built by the socket or by
// the remote authentication, read by the dispatcher and the run functions.
struct Principal {
  bool Operator = false;  // the instance operator (the admin socket)
  // The session's ids, each checked when the session resolved; none for
  // the operator.
  std::optional<KeyID> Device;   // the calling computer's device key id
  std::optional<OrgID> Org;      // the org the session is for
  std::optional<PersonID> User;  // none when the session has none
  std::vector<Role> Roles;       // its role bindings in Org
  bool DeviceApproved = false;   // an approved admin device in Org
  std::optional<OrgID> Home;     // the person's home org id
  Bytes Envelope;                // the signed request envelope as received
  std::string Session;           // the session token
  std::optional<protocol::StepUpProof> StepUp;
  std::string HomeStatement;  // carried, base64url
  std::string HomeTrust;      // the home trust document beside it, base64url
  std::string Nonce;
  std::string ArgsHash;  // set by the dispatcher before the run
  core::BrowserRequest Browser;
};

// "operator:local", "user:" + User, or "device:" + Device.
std::string Actor(const Principal& p);

// A session caller's key and org. A session always has both, so an error
// here (a caller without them) is a fault, never a refusal.
struct SessionKey {
  KeyID Kid;
  OrgID Org;
};
Result<SessionKey> SessionKeyOf(const Principal& p);
// A session caller's person, the same way.
Result<PersonID> PersonOf(const Principal& p);

// The operator, else the highest role the principal holds, else no role.
core::CallerRole Standing(const Principal& p);

using ArgsPred = std::function<bool(const adminclient::Args&)>;

// What a run answers: a JSON value, and beside it an error. A write waiting
// for an Owner's approval answers its pending record with an error matching
// kErrPendingApproval; every other failure leaves the value unused.
struct [[nodiscard]] RunAnswer {
  boost::json::value answer{};
  Status err;
  // The answer already encoded, set instead of answer by a run with a large
  // answer (a listing): sent as it is, so its rows are encoded once, not
  // encoded, parsed and encoded again.
  json::RawJson encoded;
};
using RunFn =
    std::function<RunAnswer(const Context&, Server&, Principal, const adminclient::Args&)>;

// One admin verb. The lower-case members are its wire form; the others
// live only in the process.
struct Verb {
  std::string noun;
  std::string verb;  // may hold a blank: "nat-prefix add"
  std::string help;
  std::vector<adminclient::Arg> args;
  bool write = false;
  bool dry_run = false;
  VerbRole role = VerbRole::kOwner;
  bool bootstrap = false;
  std::string step_up_exempt;  // why a write needs no step-up; empty: it always needs one
  bool batch = false;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"bootstrap", "step_up_exempt",
                                                                  "batch"};

  std::string OperatorWhy;  // appended to the refusal a session caller gets
  ArgsPred ExemptIf;        // set: the exemption holds only when it answers true
  ArgsPred BatchIf;         // set: batching only when it answers true
  RunFn Run;

  // noun + " " + verb.
  std::string Key() const;
  // Whether only the instance operator runs it; else the org role a caller
  // needs (one that ranks as high passes), none for the operator's verbs.
  bool OperatorOnly() const;
  std::optional<Role> Needs() const;
  bool HasArg(std::string_view name) const;
  bool NeedsStepUp(const adminclient::Args& a) const;
  bool CanBatch(const adminclient::Args& a) const;
  bool WindowEligible(const adminclient::Args& a) const;
};
BOOST_DESCRIBE_STRUCT(Verb, (),
                      (noun, verb, help, args, write, dry_run, role, bootstrap, step_up_exempt,
                       batch))

// The shared argument records.
extern const adminclient::Arg orgArg;     // "org", required, "org handle or id"
extern const adminclient::Arg deviceArg;  // "device", required, "device id"

// ({"ok": true}, no error) when st holds; else (no value, its error).
RunAnswer ok(const Status& st);
// Exempt when the "approval" argument is a non-empty string and every
// argument is "org" or "approval".
bool onlyFinish(const adminclient::Args& a);
// A predicate: every argument present is one of names.
ArgsPred onlyArgs(std::vector<std::string> names);

// The batch conditions of "org set", "code create" and "device set".
bool batchOrgSetting(const adminclient::Args& a);
bool batchDeviceCodes(const adminclient::Args& a);
bool batchDeviceSet(const adminclient::Args& a);

// The fixed sets, built once at first use and only read afterwards.
bool orgStateExempt(std::string_view key);
bool neverBatch(std::string_view key);
bool batchSettings(std::string_view setting);
bool windowExcluded(std::string_view key);
bool windowSettings(std::string_view setting);
std::span<const std::string_view> neverBatchKeys();
// The help of a site relay's public address, with the native render
// profile's listen port.
const std::string& siteRelayHelp();

// The built-in verbs in row order, then the sets of the domain verbs. Each
// holds the verbs built so far.
std::vector<Verb> builtin();
std::vector<Verb> domainVerbs();

// The verb table: the built-in verbs, the domain verbs, then the extra ones
// it was made with, a later verb of the same key replacing the earlier one.
// Built once, at the first read, even when the first requests come
// together; only read afterwards.
class VerbTable {
 public:
  explicit VerbTable(std::vector<Verb> extra = {});

  // The whole table sorted by key in byte order.
  const std::vector<Verb>& All() const;
  // The verb of that noun and verb word(s), or null.
  const Verb* Lookup(std::string_view noun, std::string_view verb) const;
  // The verb a verb text names: cut at its first blank into noun and verb
  // ("org nat-prefix add" is "org" and "nat-prefix add"), or null.
  const Verb* LookupText(std::string_view text) const;

 private:
  const std::vector<Verb> extra_;
  mutable std::once_flag once_;
  mutable std::map<std::string, Verb, std::less<>> by_key_;  // key -> verb
  mutable std::vector<Verb> sorted_;                         // the table as All answers it
};

// The same over the server's table (Server::verbs).
const std::vector<Verb>& Verbs(const Server& s);
const Verb* Lookup(const Server& s, std::string_view noun, std::string_view verb);
const Verb* LookupText(const Server& s, std::string_view text);

}  // namespace korvel::adminapi

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::adminapi::Verb>);
KORVEL_JSON_EXTERN(Marshal, korvel::adminapi::Verb);
