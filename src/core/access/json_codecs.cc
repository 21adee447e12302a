// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/access/computerlink.h"
#include "core/access/join.h"
#include "core/access/owner_bind.h"
#include "core/access/owner_change.h"
#include "core/access/owner_rotate.h"
#include "core/access/owner_unbind.h"
#include "core/access/pair.h"
#include "core/access/removal.h"

// Compiles the JSON writers and readers of the access records, one line for each direction and
// exact type. A record that goes both ways therefore takes two lines, as SignupReq and
// ownerBindSubject do; the others here are only written.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::SignupReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::JoinRow);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RotateResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SignupReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SignupResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::UnbindResult);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::PendingBind);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::AdminDeviceView>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::Pair>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::ownerBindSubject);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::ownerBindSubject);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::People);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RemoveResult);
// A vector is a type of its own to the template, so the JoinRow line above doesn't cover this one.
// Person is the reverse case: only its vector is listed.
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::JoinRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::Person>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::ComputerLinkResult);
