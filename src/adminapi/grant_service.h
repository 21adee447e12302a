// What the grant verbs and people list reach of the grants engine: a grant
// verb's run over the engine, and the partners' names of the People view.
// The server always holds one: NoGrants on an instance without a registry
// (every grant verb refuses, partners go unnamed), EngineGrants over the
// control role's engine. Set once at start, then only read from any
// request task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"
#include "registry/trust_name.h"

namespace korvel::grants {
class Engine;
}

namespace korvel::adminapi {

// One grant verb's run over the engine.
using GrantRun = std::function<RunAnswer(const Context&, Server&, grants::Engine&, Principal,
                                         const adminclient::Args&, const OrgID& org)>;

struct GrantService {
  virtual ~GrantService() = default;
  virtual RunAnswer Run(const GrantRun& run, const Context& ctx, Server& s, Principal p,
                        const adminclient::Args& a, const OrgID& org) = 0;
  // The registry names of the given partner orgs of org, each one named;
  // namePartners' lookup.
  virtual std::map<std::string, registry::TrustNameView> PartnerNames(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& ids) = 0;
};

// An instance without grants (no registry configured): every grant verb
// refuses "grants aren't enabled on this instance (no registry
// configured)", and no partner is named.
class NoGrants final : public GrantService {
 public:
  RunAnswer Run(const GrantRun& run, const Context& ctx, Server& s, Principal p,
                const adminclient::Args& a, const OrgID& org) override;
  std::map<std::string, registry::TrustNameView> PartnerNames(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& ids) override;
};

// The grants engine of the control role (never null).
class EngineGrants final : public GrantService {
 public:
  explicit EngineGrants(std::shared_ptr<grants::Engine> engine) : engine_(std::move(engine)) {}
  RunAnswer Run(const GrantRun& run, const Context& ctx, Server& s, Principal p,
                const adminclient::Args& a, const OrgID& org) override;
  std::map<std::string, registry::TrustNameView> PartnerNames(
      const Context& ctx, const OrgID& org, const std::vector<std::string>& ids) override;

 private:
  std::shared_ptr<grants::Engine> engine_;
};

}  // namespace korvel::adminapi
