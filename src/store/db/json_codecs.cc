// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/models_access.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/orgs.h"

template std::string korvel::json::Marshal(korvel::store::db::Org const&);
template std::string korvel::json::Marshal(
    std::optional<std::vector<korvel::store::db::Group>> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::AddrLease> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::Ca> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::FirewallRule> const&);
template std::string korvel::json::Marshal(
    std::vector<korvel::store::db::GetIdentityKeyRow> const&);
template std::string korvel::json::Marshal(
    std::vector<korvel::store::db::ListOrgSettingsRow> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::ListPrefixesRow> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::ListProfilesRow> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::ListTrustDocsRow> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::NatAllocation> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::NatMapping> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::NetZone> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::Reservation> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::Site> const&);

template std::string korvel::json::Marshal(std::vector<korvel::store::db::Approval> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::OidcTrustRule> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::OutsideDevice> const&);
template std::string korvel::json::Marshal(std::vector<korvel::store::db::RoleBinding> const&);
