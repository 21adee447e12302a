#include "core/access/roles.h"

#include <fmt/format.h>

#include <string>

#include "core/core.h"
#include "core/org/settings.h"
#include "core/people/apikeys.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/access.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

struct roleDetail {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(roleDetail, (), (role))

}  // namespace

Status BindRole(Core& c, const Context& ctx, std::string_view org, std::string_view user,
                std::string_view role, std::string_view actor) {
  if (RoleRank(role) <= 0)
    return Fail(Refusef("role must be owner, admin, tech, requester or viewer"));
  if (role == "owner")
    return Fail(Refusef(
        "an Owner is added by invite and bound by an existing Owner's passkey (korvel user invite "
        "--role owner)"));
  // Committed on its own: a binding refused below still leaves the person's
  // sessions needing a fresh passkey, never the other way round.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    return db::Do(ctx, tx, db::ResetOrgSessionPasskeys,
                  {.user_id = std::string(user), .org_id = std::string(org)});
  }));
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::User> u = db::Do(ctx, tx, db::GetUser, std::string(user));
    if (!u) return Fail(Error::Wrap(kErrNotFound, fmt::format("user {}", user)));
    if (u->removed_at) return Fail(Refusef("{} was removed: invite them again instead", user));
    KORVEL_TRY(db::Do(ctx, tx, db::InsertRoleBinding,
                      {.org_id = std::string(org),
                       .user_id = std::string(user),
                       .role = std::string(role),
                       .source = "direct"}));
    Audit(ctx, tx, actor, "role.bind", user, roleDetail{.role = std::string(role)});
    return Ok();
  });
}

Status UnbindRole(Core& c, const Context& ctx, std::string_view org, std::string_view user,
                  std::string_view role, std::string_view actor) {
  if (role == "owner")
    return Fail(Refusef(
        "an Owner is removed by another Owner's approval: korvel owner unbind --user {} (decision "
        "206)",
        user));
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::Do(ctx, tx, db::DeleteRoleBinding,
                                  {.org_id = std::string(org),
                                   .user_id = std::string(user),
                                   .role = std::string(role),
                                   .source = "direct"}));
    if (n == 0)
      return Fail(
          Error::Wrap(kErrNotFound, fmt::format("no direct {} binding for {}", role, user)));
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "a role was unbound"));
    Audit(ctx, tx, actor, "role.unbind", user, roleDetail{.role = std::string(role)});
    return Ok();
  });
}

}  // namespace korvel::core
