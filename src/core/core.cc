/*
 * Brings a Core to its working state and gives access to its clock and controller key. Init runs
 * in order: render profile, checks for a signer client and a store, the signer's key, then the
 * instance row. A failure at one stage returns before the later ones, so the row is written only
 * with a key in hand.
 */
#include "core/core.h"

#include "base/timefmt.h"
#include "core/config/agent_install.h"
#include "core/config/registry_config.h"
#include "render/profile/korvel.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/public_keys_records.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {

namespace {
const Error kErrNoControllerKey =
    NewError("core: the signer has no controller key (run korvel signer init)");
}  // namespace

std::shared_ptr<RegistryConfig> NoRegistry() { return std::make_shared<NoRegistryConfig>(); }

std::shared_ptr<AgentInstall> NoAgentInstall() { return std::make_shared<AgentInstall>(); }

Status Init(Core& c, const Context& ctx) {
  if (!c.Render) {
    // The built-in profile is part of the program: failing to load it is a
    // broken build, and start-up stops on it.
    auto profile = render::profile::Korvel();
    if (!profile) return Fail(profile.error());
    c.Render = std::make_shared<const render::profile::KorvelProfile>(std::move(*profile));
  }
  if (!c.Signer) return Fail("core: no signer client");
  if (!c.DB) return Fail("core: no store");

  signer::PublicKeysResp keys;
  KORVEL_TRY(c.Signer->Call(ctx, "PublicKeys", signer::PublicKeysReq{}, &keys));
  // Checked before front() below, which needs a non-empty list; when several keys are listed, the
  // first is kept.
  if (keys.controller.empty()) return Fail(kErrNoControllerKey);
  c.ctl_pub_ = protocol::PublicKey{.Alg = std::string(protocol::kAlgEd25519),
                                   .Raw = keys.controller.front().pub};

  return c.DB->InInstance(ctx, [&](store::Tx& tx) {
    return store::db::UpsertInstance(
        ctx, tx,
        {.controller_id = c.ControllerID, .urls = c.URLs, .controller_kids = {c.ctl_pub_.Kid()}});
  });
}

Time Clock(const Core& c) { return c.Now(); }

const protocol::PublicKey& ControllerKey(const Core& c) { return c.ctl_pub_; }

signer::ControllerSigner CtlSigner(const Core& c) {
  // A Core without a signer gets a default-constructed client here instead of a null dereference.
  return signer::ControllerSigner(c.Signer ? *c.Signer : signer::Client{}, ControllerKey(c));
}

}  // namespace korvel::core
