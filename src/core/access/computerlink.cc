/*
 * Ties a person's approved admin key to the tech key of the same computer. The nonce and the home
 * org are checked first; then one org transaction checks the admin device, the machine key's proof
 * and the agent's registration, and writes the link. The insert decides whether the link is new:
 * when it writes no row, the standing link is read back and either answered or refused. A new
 * link's audit line goes through the same transaction as its row.
 */
#include "core/access/computerlink.h"

#include <optional>
#include <utility>

#include "base/admin_device_state.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/tech_device_state.h"
#include "core/access/join.h"
#include "core/core.h"
#include "core/identity/homeof.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

// File-local helpers, named so that no other file compiled in the same
// unit can clash with them.
namespace computerlink_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kSameMachine = "same-machine";

// The audit detail of a new link. The call below leaves via at its default, which is the same word
// the row stores as its source.
struct linkDetail {
  std::string admin_key;
  std::string link;
  std::string via = "link-step";
};
BOOST_DESCRIBE_STRUCT(linkDetail, (), (admin_key, link, via))

}  // namespace computerlink_impl

Result<ComputerLinkResult> LinkComputer(Core& c, const Context& ctx, const OrgID& org,
                                        const PersonID& user_id,
                                        const std::optional<KeyID>& admin_kid,
                                        const ComputerLinkInput& in) {
  namespace impl = computerlink_impl;
  if (in.nonce.empty())
    return Fail(
        Refusef("the link needs its request's own nonce: the agent's proof is made over it"));
  HomeOfAccount home = KORVEL_TRY(homeOf(c, ctx, user_id));
  // Both conditions must hold: an account with a Sub is refused even if its Home text equals this
  // org's.
  if (home.Home != org.Text() || !home.Sub.empty())
    return Fail(Refusef("a computer is linked only in your home org"));
  const std::string user(user_id);
  ComputerLinkResult out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // A caller without a key has no identity key row.
    if (!admin_kid) return Fail(store::kErrNoRows);
    const KeyID& admin_id = *admin_kid;
    const std::string& admin = admin_id.Text();
    db::GetIdentityKeyRow key = KORVEL_TRY(db::GetIdentityKey(ctx, tx, admin_id));
    auto dev = KORVEL_TRY(rowOrNone(db::GetAdminDevice(ctx, tx, {.org_id = org, .kid = admin_id})));
    // A missing row, another person's row and an unapproved one get the same refusal, so the
    // answer doesn't tell which it was.
    if (!dev || dev->user_id != user || dev->status != AdminDeviceStatus::kApproved)
      return Fail(Refusef(
          "this key isn't your approved admin key here: link the computer from your approved one"));
    protocol::PublicKey console{.Alg = key.alg, .Raw = key.pub};
    // The console key comes from the store and not from the input, so a proof made for some other
    // console key doesn't verify here.
    protocol::PublicKey machine =
        KORVEL_TRY(machineKeyProof(org, console, in.nonce, in.tech, "link"));
    out.tech_kid = machine.Kid();
    // The machine key's id is its digest's.
    const KeyID tech_id = KORVEL_TRY(ids::Known<KeyID>("key id", out.tech_kid));
    auto tech = KORVEL_TRY(
        rowOrNone(db::GetTechDevice(ctx, tx, {.org_id = org, .kid = tech_id, .user_id = user_id})));
    // A pending agent passes; of the device's states, just revoked is turned away.
    if (!tech || tech->status == TechDeviceStatus::kRevoked)
      return Fail(
          Refusef("this computer's agent isn't registered for you here: run `korvel tech "
                  "register` at home first"));
    int64_t written = KORVEL_TRY(db::InsertComputerLink(ctx, tx,
                                                        {.org_id = org,
                                                         .user_id = user,
                                                         .admin_kid = admin,
                                                         .tech_kid = out.tech_kid,
                                                         .link = std::string(impl::kSameMachine),
                                                         .source = "link-step",
                                                         .join_id = std::nullopt}));
    // Zero means a standing link already holds one of the two keys. The insert reports that as a
    // count, not as a failure, so the transaction can go on to the read below.
    if (written > 0) {
      out.new_ = true;
      out.link = impl::kSameMachine;
      Audit(ctx, tx, "user:" + user, "computer.link", out.tech_kid,
            impl::linkDetail{.admin_key = admin, .link = out.link});
      return Ok();
    }
    auto existing = KORVEL_TRY(
        rowOrNone(db::GetComputerLinkByAdmin(ctx, tx, {.org_id = org, .admin_kid = admin})));
    // The standing link counts as this one if the admin key, tech key and person all agree. No row
    // for the admin key means that the tech key is the one already taken.
    if (!existing || existing->tech_kid != out.tech_kid || existing->user_id != user)
      return Fail(Refusef("one of these keys is linked to another computer already"));
    out.link = existing->link;
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
