// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/netpolicy/egress_scope.h"
#include "core/netpolicy/group_members.h"
#include "core/netpolicy/groups_list.h"
#include "core/netpolicy/groups_verbs.h"
#include "core/netpolicy/nat.h"
#include "core/netpolicy/reservations.h"
#include "core/netpolicy/reservations_render.h"
#include "core/netpolicy/zones_verbs.h"

// Each line is an explicit instantiation definition and emits the body for exactly the argument
// type it names. Where a header declares a type's codec extern and the definition is gone from
// here, callers still compile and the build then fails at link time. A new record therefore needs
// its line here together with the extern declaration in its header.
template std::string korvel::json::Marshal(korvel::core::EgressScope const&);
template std::string korvel::json::Marshal(korvel::core::GroupMemberChange const&);
template std::string korvel::json::Marshal(korvel::core::GroupShow const&);
template std::string korvel::json::Marshal(korvel::core::GroupWrite const&);
template std::string korvel::json::Marshal(korvel::core::NatInfo const&);
template std::string korvel::json::Marshal(korvel::core::ProfileInfo const&);
template std::string korvel::json::Marshal(korvel::core::ReservationRelease const&);
template std::string korvel::json::Marshal(korvel::core::ReservationRender const&);
template std::string korvel::json::Marshal(korvel::core::ReservationRenderSet const&);
template std::string korvel::json::Marshal(korvel::core::ReservationView const&);
template std::string korvel::json::Marshal(korvel::core::ZoneSetResult const&);
// An instantiation for a record doesn't cover a vector of that record, so the list forms are named
// separately. GroupCode through RenderedRule are compiled as lists alone, while ReservationView
// has both forms; drop one and the other doesn't stand in for it.
template std::string korvel::json::Marshal(std::vector<korvel::core::GroupCode> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::GroupDevice> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::GroupEgress> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::GroupGrant> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::GroupRule> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::PartnerLabel> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::RenderedRule> const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::ReservationView> const&);
