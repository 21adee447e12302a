// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/access/join.h"
#include "core/access/owner_bind.h"
#include "core/access/owner_rotate.h"
#include "core/access/owner_unbind.h"
#include "core/access/pair.h"
#include "core/access/removal.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::core::SignupReq*);
template std::string korvel::json::Marshal(korvel::core::JoinRow const&);
template std::string korvel::json::Marshal(korvel::core::RotateResult const&);
template std::string korvel::json::Marshal(korvel::core::SignupReq const&);
template std::string korvel::json::Marshal(korvel::core::SignupResp const&);
template std::string korvel::json::Marshal(korvel::core::UnbindResult const&);

template std::string korvel::json::Marshal(korvel::core::PendingBind const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::AdminDeviceView> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::Pair> const&);
