// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/entry/invites.h"
#include "core/entry/me.h"
#include "core/entry/signin.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::core::SignInReq*);
template std::string korvel::json::Marshal(korvel::core::Invite const&);
template std::string korvel::json::Marshal(korvel::core::Me const&);
template std::string korvel::json::Marshal(korvel::core::SignInReq const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::MyAdminDevice> const&);

template std::string korvel::json::Marshal(korvel::core::SignInResp const&);
