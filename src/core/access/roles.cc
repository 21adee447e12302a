#include "core/access/roles.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/json_impl.h"
#include "base/role.h"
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

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct roleDetail {
  Role role{};
};
BOOST_DESCRIBE_STRUCT(roleDetail, (), (role))

// The role of a text no one is bound to directly, else its refusal: a text
// of no role, or the Owner's.
Result<Role> directRole(std::string_view text) {
  std::optional<Role> role = FindEnum<Role>(text);
  if (!role) return Fail(Refusef("role must be owner, admin, tech, requester or viewer"));
  if (*role == Role::kOwner)
    return Fail(Refusef(
        "an Owner is added by invite and bound by an existing Owner's passkey (korvel user invite "
        "--role owner)"));
  return *role;
}

// The refusal of unbinding the Owner role, which goes by approval; none for
// the others (a text of no role included: no binding holds it).
std::optional<Error> ownerUnbindRefusal(std::string_view user, std::string_view role) {
  if (FindEnum<Role>(role) != Role::kOwner) return std::nullopt;
  return Refusef(
      "an Owner is removed by another Owner's approval: korvel owner unbind --user {} (decision "
      "206)",
      user);
}

}  // namespace

Error BindRoleNotFound(std::string_view person_as_typed, std::string_view role) {
  if (Result<Role> r = directRole(role); !r) return r.error();
  return Error::Wrap(kErrNotFound, fmt::format("user {}", person_as_typed));
}

Error UnbindRoleNotFound(std::string_view person_as_typed, std::string_view role) {
  if (std::optional<Error> no = ownerUnbindRefusal(person_as_typed, role)) return *no;
  return Error::Wrap(kErrNotFound,
                     fmt::format("no direct {} binding for {}", role, person_as_typed));
}

Status BindRole(Core& c, const Context& ctx, const OrgID& org, const PersonID& user,
                std::string_view role_text, std::string_view actor) {
  const Role role = KORVEL_TRY(directRole(role_text));
  const std::string u(user);
  // Committed on its own: a binding refused below still leaves the person's
  // sessions needing a fresh passkey, never the other way round.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    return db::ResetOrgSessionPasskeys(ctx, tx, {.user_id = u, .org_id = org});
  }));
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::User> row = db::GetUser(ctx, tx, user);
    if (!row) return Fail(BindRoleNotFound(u, role_text));
    if (row->removed_at) return Fail(Refusef("{} was removed: invite them again instead", u));
    KORVEL_TRY(db::InsertRoleBinding(
        ctx, tx, {.org_id = org, .user_id = u, .role = role, .source = "direct"}));
    Audit(ctx, tx, actor, "role.bind", u, roleDetail{.role = role});
    return Ok();
  });
}

Status UnbindRole(Core& c, const Context& ctx, const OrgID& org, const PersonID& user,
                  std::string_view role_text, std::string_view actor) {
  const std::string u(user);
  if (std::optional<Error> no = ownerUnbindRefusal(u, role_text)) return Fail(*no);
  // A text of no role is bound to no one: not found, as a role unbound.
  std::optional<Role> role = FindEnum<Role>(role_text);
  if (!role) return Fail(UnbindRoleNotFound(u, role_text));
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n = KORVEL_TRY(db::DeleteRoleBinding(
        ctx, tx, {.org_id = org, .user_id = u, .role = *role, .source = "direct"}));
    if (n == 0) return Fail(UnbindRoleNotFound(u, role_text));
    KORVEL_TRY(keysFollowCreators(ctx, tx, actor, "a role was unbound"));
    Audit(ctx, tx, actor, "role.unbind", u, roleDetail{.role = *role});
    return Ok();
  });
}

}  // namespace korvel::core
