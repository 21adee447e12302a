// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/entry/invites.h"
#include "core/entry/me.h"
#include "core/entry/signin.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::SignInReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::Invite);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::Me);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SignInReq);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::MyAdminDevice>);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SignInResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgSession);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::Invite>);
