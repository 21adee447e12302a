/*
 * Builds the key that tells asks apart, gates the calls that go out to other controllers, and
 * supplies the answers of an instance without federation. The three gated methods test for a dry
 * run first and then hand their arguments unchanged to a private virtual, so an implementation
 * overrides the sending but not the test. The default's methods hold no state and ignore their
 * arguments, which lets one shared instance serve concurrent callers.
 */
#include "core/ports/home_federation.h"

#include <fmt/core.h>

#include "core/service/errors.h"
#include "protocol/home_statement.h"
#include "store/store.h"

namespace korvel::core {

// Proof, HomeSub and the Fresh, Quick and Listing flags are left out, so two asks that differ only
// in those get the same key.
std::string AskKey(const HomeAsk& ask) {
  // The NUL between fields keeps their boundaries: org "a" with home "bc" would otherwise run
  // together into the same text as org "ab" with home "c".
  return fmt::format("{}{}{}{}{}{}{}{}{}", ask.Org, '\0', ask.Home, '\0', ask.Kid, '\0', ask.UserID,
                     '\0', ask.Kind);
}

}  // namespace korvel::core

namespace korvel::core::ports {

void HomeFederation::HomeNotice(const Context& ctx, const OrgID& home,
                                const std::optional<KeyID>& kid,
                                const std::optional<PersonID>& sub) const {
  if (!store::IsDryRun(ctx)) homeNotice(ctx, home, kid, sub);
}

Status HomeFederation::PurgeNotices(const Context& ctx, const OrgID& org) const {
  if (store::IsDryRun(ctx)) return Ok();
  return purgeNotices(ctx, org);
}

Result<RevokedGrants> HomeFederation::RevokeGrants(const Context& ctx, const OrgID& org) const {
  // Both counts are 0 here. The test comes before the virtual call, so a dry run succeeds even
  // over the default, whose real answer is a refusal.
  if (store::IsDryRun(ctx)) return RevokedGrants{};
  return revokeGrants(ctx, org);
}

const SignedHomes* DefaultHomeFederation::Signed() const { return nullptr; }

Result<CarriedAnswer> DefaultHomeFederation::HomeCarried(const Context&, const HomeAsk&,
                                                         std::span<const uint8_t>,
                                                         std::span<const uint8_t>) const {
  return Fail(NotBuilt("HomeCarried"));
}

void DefaultHomeFederation::homeNotice(const Context&, const OrgID&, const std::optional<KeyID>&,
                                       const std::optional<PersonID>&) const {}

// Succeeds where revokeGrants below refuses: with no federation there is nobody to tell, so a
// caller isn't stopped by it.
Status DefaultHomeFederation::purgeNotices(const Context&, const OrgID&) const { return Ok(); }

Result<RevokedGrants> DefaultHomeFederation::revokeGrants(const Context&, const OrgID&) const {
  return Fail(NotBuilt("RevokeGrants"));
}

Result<protocol::HomeApprovalPolicy> DefaultHomeFederation::HomePolicy(const Context&, const OrgID&,
                                                                       const OrgID&) const {
  return Fail(NotBuilt("HomePolicy"));
}

Status DefaultHomeFederation::HomeAskable(const Context&, const OrgID&) const {
  return Fail(NotBuilt("HomeAskable"));
}

std::string DefaultHomeFederation::HomeSource(const Context&) const { return "db"; }

Result<HomeAnswer> DefaultHomeFederation::HomeVisit(const Context&, const HomeVisitAsk&) const {
  // Wrapping gives the error its own wording while callers can still match kErrNotBuilt.
  return Fail(Error::Wrapped("no federation on this instance", kErrNotBuilt));
}

const VisitVouchers* DefaultHomeFederation::Vouchers() const { return nullptr; }

Result<HomeStatementAnswer> DefaultHomeFederation::HomeStatement(const Context&, const OrgID&,
                                                                 const PersonID&,
                                                                 const KeyID&) const {
  // This one wraps kErrRefused itself instead of using NotBuilt, so the text is spelled out here.
  return Fail(Error::Wrapped("core: HomeStatement isn't built in this build", kErrRefused));
}

std::shared_ptr<const HomeFederation> NoHomeFederation() {
  static const std::shared_ptr<const HomeFederation> none =
      std::make_shared<DefaultHomeFederation>();
  return none;
}

}  // namespace korvel::core::ports
