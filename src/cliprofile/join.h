// Joining an org from an invite link: the link is checked and confirmed by
// the person, the profile the sign-up fills is made or reused, and a
// version-2 join's members and challenge are built, with the device agent's
// proof that its tunnel key sits on this same computer when the agent can
// give one. Agent failures never stop a join: the join goes on without the
// agent's key and says why. The agent runs as a child process, at most
// 60 s per call; nothing of it is kept between runs.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cliprofile/agent_run.h"  // kErrNoAgent, InstalledAgentExe
#include "protocol/answers.h"
#include "protocol/home_approval.h"
#include "protocol/invite.h"
#include "protocol/join.h"
#include "signin/sso.h"

namespace korvel::cliprofile {

// What a join reports about the agent's proof.
struct JoinTechResult {
  std::string kid;
  std::string computer;
  bool claims = false;
  std::string unavailable;
  std::string skipped;  // "not_asked", "no_agent" or "error"
  std::string reason;
  static constexpr std::array<std::string_view, 6> kJsonOmitEmpty{
      "kid", "computer", "claims", "unavailable", "skipped", "reason"};
  bool operator==(const JoinTechResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(JoinTechResult, (), (kid, computer, claims, unavailable, skipped, reason))

// The agent's answer line.
struct joinProofError {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(joinProofError, (), (message))
struct joinProofResult {
  std::string schema;
  std::string kind;
  std::string verb;
  bool ok = false;
  std::optional<protocol::JoinProof> join_proof;
  std::optional<joinProofError> error;
};
BOOST_DESCRIBE_STRUCT(joinProofResult, (), (schema, kind, verb, ok, join_proof, error))

// The two steps of the agent's proof.
class JoinProver {
 public:
  virtual ~JoinProver() = default;
  virtual Result<protocol::JoinProof> Begin(const Context& ctx, const std::string& org,
                                            const std::string& kid) = 0;
  virtual Result<protocol::JoinProof> Finish(
      const Context& ctx, const std::string& org, const protocol::PublicKey& device,
      const std::string& nonce_s, const std::string& pop, const std::string& nonce,
      std::span<const uint8_t> challenge, const std::vector<protocol::SSOProvider>& providers) = 0;
};

// The prover that runs the device agent's "tech join-proof".
class AgentJoinProver final : public JoinProver {
 public:
  std::string Exe;  // empty: InstalledAgentExe()
  bool homeSSO = false;

  Result<protocol::JoinProof> Begin(const Context& ctx, const std::string& org,
                                    const std::string& kid) override;
  Result<protocol::JoinProof> Finish(const Context& ctx, const std::string& org,
                                     const protocol::PublicKey& device, const std::string& nonce_s,
                                     const std::string& pop, const std::string& nonce,
                                     std::span<const uint8_t> challenge,
                                     const std::vector<protocol::SSOProvider>& providers) override;
  Result<protocol::JoinProof> run(const Context& ctx, const std::vector<std::string>& args) const;
};

// How long one agent call may take: 60 s; tests shorten it.
std::chrono::milliseconds& agentTimeout();

// The statement the device key signs for the agent: "korvel/1/join-pop",
// the agent's nonce and the device key's id, each length-prefixed.
std::string JoinPoP(std::string_view nonce_s, std::string_view device_kid);

struct JoinProfileResult {
  std::string code;   // the link's join code
  bool sso = false;   // the link names an SSO issuer
  bool made = false;  // this join made the profile and its key (RemoveProfile undoes it)
};
using ConfirmFn = std::function<bool(const protocol::InviteLink&)>;

Result<JoinProfileResult> JoinProfile(const std::string& path, std::string_view link,
                                      const std::string& key_kind, const ConfirmFn& confirm);

struct JoinDefaultResult {
  std::string path;
  JoinProfileResult join;
};
Result<JoinDefaultResult> JoinDefault(std::string_view link, const std::string& key_kind,
                                      const ConfirmFn& confirm);

struct JoinV2 {
  Digest challenge{};
  adminclient::Args extra;  // "v", "shown", and "tech" when the agent's proof checked out
  JoinTechResult tech;
};
Result<JoinV2> joinV2(const Context& ctx, const adminclient::Client& client,
                      const protocol::InviteLink& link, const std::optional<signin::SSO>& sso,
                      JoinProver* prover, std::string_view nonce, std::string_view id_token);

struct JoinProofOutcome {
  std::optional<protocol::JoinTech> tech;
  JoinTechResult result;
};
JoinProofOutcome joinProof(const Context& ctx, const adminclient::Client& client,
                           const std::string& org, JoinProver& prover,
                           protocol::JoinChallengeInput& in,
                           const std::vector<protocol::SSOProvider>& providers);

std::vector<protocol::SSOProvider> homeSSO(const protocol::InviteLink& link,
                                           const std::optional<signin::SSO>& sso,
                                           std::string_view id_token);

// Readers of an ID token's payload (its signature isn't checked); empty on
// any failure.
std::string tokenIssuer(std::string_view token);
protocol::HomeIdentity tokenIdentity(std::string_view token);
Bytes ssoLock(std::string_view token);
bool jsonObject(std::string_view raw);
// Control characters as blanks, at most 200 bytes (whole characters), trimmed.
std::string oneLine(std::string_view text);

}  // namespace korvel::cliprofile

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::cliprofile::joinProofResult);
