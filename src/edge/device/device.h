// Device: the one client through which an edge role (edge host, hosted
// instance, site node) talks to control as an enrolled machine. It holds the
// machine's two private keys, its enrolment, the pinned trust and the last
// accepted documents in one state file with a ".bak" copy beside it, and
// performs "enroll", "checkin" and "watch". Every answer's documents are
// verified against the pinned trust and checked against the stored
// generations before the caller's apply step sees them; only an applied
// answer is committed.
//
// One mutex guards the state; it is never held across a network call or the
// apply step. Enrol, CheckinCSR and Watch are called from the owning role's
// loop, one at a time; the readers may be called from any thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/doc_kind.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/client.h"
#include "protocol/client/client.h"
#include "protocol/documents.h"
#include "protocol/records.h"
#include "protocol/trust.h"

namespace korvel::edge::device {

// The parse failure of a state file that is empty, not JSON or without a
// 32-byte identity.
extern const Error kErrStateUnparsable;

struct Config {
  std::string ControlURL, ControllerID, Org, AnchorKid;
  std::string StatePath;  // the backup is StatePath + ".bak"
  std::string Kind, Name, Site;
  std::vector<std::string> Caps;
  std::set<std::string, std::less<>> DocCrit;
  protocol::AgentInfo Agent;
  // Null: a client with an overall time-out of 70 s.
  std::shared_ptr<const net::HttpClient> HTTP;
  // The durable writer of the state files; empty: WriteFileDurable.
  WriteFileFn Write;
};

// The state file's content.
struct State {
  Bytes seed;  // Ed25519 seed of the request key
  Bytes host;  // X25519 private key of the overlay host key
  std::string dev;
  std::string redeemed;  // HashCode of the enrolling code, base64url
  protocol::TrustState trust;
  protocol::DocState doc_state;
  protocol::Have have;
  std::map<std::string, Bytes> docs;
  int64_t gen_seen = 0;
  std::map<std::string, std::string> applied;
};
BOOST_DESCRIBE_STRUCT(State, (),
                      (seed, host, dev, redeemed, trust, doc_state, have, docs, gen_seen, applied))

struct Identity {
  Bytes seed, host;
};
// A fresh seed and X25519 host key from the system's secure random source.
Result<Identity> NewIdentity();

// The caller's apply step: the opened documents and their contents.
using ApplyFn = std::function<Status(const std::map<std::string, protocol::Doc>& docs,
                                     const std::map<std::string, Bytes>& contents)>;

// Where an answer's handling stopped.
struct AnswerFault {
  enum Stage { kNoTrust, kOpen, kCheck, kApply } stage;
  std::string kind;  // the refused document's kind (kCheck)
  Error err;         // the step's own error (not for kNoTrust)
};
// The steps every edge role takes with an answer, one copy for all: the
// trust state the answer's trust documents left, the documents opened and
// each checked against the generations of that epoch (under mu), the
// caller's apply step (without mu; not called for an answer without
// documents), then under mu each document's generation committed and the
// caller's commit step run for it. Nothing is committed after a fault.
// doc_state is guarded by mu: it is only touched with mu held.
std::optional<AnswerFault> HandleAnswer(
    protocol::client::Client& c, const protocol::Resp& resp, Mutex& mu,
    protocol::DocState* doc_state,
    const std::function<Status(int64_t epoch, const protocol::client::OpenedDocs&)>& apply,
    const std::function<void(int64_t epoch, const std::string& kind, const protocol::Doc&,
                             const Bytes& content)>& commit);

// Sets the fingerprint of a document kind in a Have record; a kind of no
// document, given as text, sets nothing.
void SetHave(protocol::Have& h, DocKind kind, const std::string& fp);
void SetHave(protocol::Have& h, const std::string& kind, const std::string& fp);

class Device {
 public:
  // Loads the state (or, when neither file exists, starts one in memory from
  // id, a fresh identity when id is absent) and builds the client.
  static Result<std::unique_ptr<Device>> Open(std::optional<Identity> id, Config cfg);

  Status Enrol(const Context& ctx, const std::string& code,
               const std::optional<protocol::PlacementProof>& proof, const ApplyFn& apply);
  Status CheckinCSR(const Context& ctx, const std::optional<std::string>& csr, const ApplyFn& apply,
                    const protocol::Health& health);
  // Whether control says the documents changed.
  Result<bool> Watch(const Context& ctx);

  bool Enrolled() const;
  Bytes HostPub() const;
  Bytes HostPriv() const;
  std::optional<Bytes> Doc(const std::string& kind) const;
  State Snapshot() const;
  Status Save();

  protocol::client::Client& C() { return *client_; }

 private:
  Device() = default;
  protocol::AgentInfo Agent() const;
  Status Handle(const protocol::Resp& resp, const ApplyFn& apply);

  Config cfg_;
  std::unique_ptr<protocol::client::Client> client_;
  mutable Mutex mu_;
  State st_ GUARDED_BY(mu_);
};

// This platform's operating system and processor names as agents report
// them ("linux", "amd64", ...).
std::string PlatformOS();
std::string PlatformArch();

}  // namespace korvel::edge::device

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::edge::device::State);
KORVEL_JSON_EXTERN(Marshal, korvel::edge::device::State);
