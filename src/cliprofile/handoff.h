// Handing a home profile's new statement to the computer's device agent, so
// that a tech connect can carry the home's word without the person at the
// keyboard. The agent's program runs with "tech statement", reads the
// statement and trust document on standard input and prints JSON lines; the
// last result line decides. No agent, or no approved "tech" key in the
// statement, is no failure: nothing runs. Every other failure is
// kErrStatementNotTaken with the cause, which callers only warn about.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cliprofile/join.h"  // kErrNoAgent, InstalledAgentExe, oneLine
#include "cliprofile/profile.h"

namespace korvel::cliprofile {

inline const Error kErrNoAgentKey = NewError("the statement lists no agent key of this computer");
inline const Error kErrStatementNotTaken = NewError(
    "your home's statement is kept on this computer, but the Korvel service didn't take it");

// What the agent is given.
struct Handoff {
  std::string Home;        // the home org's id
  std::string User;        // the person at home (the statement's sub)
  std::string Controller;  // the home control's admin API URL
  std::string Anchor;      // the key id of the home trust document's anchor
  std::string Statement;   // the statement envelope as kept (unpadded base64url)
  std::string Trust;       // the trust document as kept (unpadded base64url)
};

class StatementHandoff {
 public:
  virtual ~StatementHandoff() = default;
  virtual Status HandStatement(const Context& ctx, const Handoff& h) = 0;
};

// Runs the agent's program. An empty Exe is the installed agent's.
class AgentStatementHandoff final : public StatementHandoff {
 public:
  std::string Exe;
  // How long the agent may take; tests shorten it.
  std::chrono::milliseconds Limit{20'000};
  Status HandStatement(const Context& ctx, const Handoff& h) override;
};

// The record for the agent from p's kept statement, checked against p.
Result<Handoff> handoff(const Profile& p, Time now);

// Hands p's kept statement to h; nothing for a visit's profile.
Status HandStatement(const Profile& p, const Context& ctx, StatementHandoff& h, Time now);

// Renews the statement of the home profile at path, keeps it, and hands it
// to h (the login command's step right after a successful login).
Status StatementAtHome(const Context& ctx, const std::string& path, StatementHandoff& h);

}  // namespace korvel::cliprofile
