// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/models_access.h"
#include "store/db/models_devices.h"
#include "store/db/models_fed.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/orgs.h"
#include "store/db/releases.h"

// Instantiates the JSON encoders and decoders of the database records, each for one exact type and
// direction, so that their templates are compiled in this unit alone. A header's
// KORVEL_JSON_EXTERN line promises such an instantiation, and callers link against the one made
// here. A promised codec without its line here leaves those callers with an unresolved symbol.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::store::db::Org);
// The optional around the vector makes this a type of its own; a codec for the plain vector would
// not serve it.
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<std::vector<korvel::store::db::Group>>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::AddrLease>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Ca>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::FirewallRule>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::GetIdentityKeyRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::ListOrgSettingsRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::ListPrefixesRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::ListProfilesRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::ListTrustDocsRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::NatAllocation>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::NatMapping>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::NetZone>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Reservation>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Site>);

// Approval, OidcTrustRule, OutsideDevice and RoleBinding, with JobRun further down, answer the
// extern lines at the end of models_access.h. Change both places together.
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Approval>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::OidcTrustRule>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::OutsideDevice>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::RoleBinding>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Acceptance>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Audit>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::JobRun>);
// Decoding is instantiated just for the vectors of Device, EgressRow and Site; reading another
// record back from JSON needs its own Unmarshal line. Encoding these three is separate and has its
// own lines.
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::store::db::Device>);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::store::db::EgressRow>);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::store::db::Site>);
// A single Device and a vector of them are different types, so each has a line; the same holds for
// Reservation.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::store::db::Device);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Device>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::EgressRow>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::ListEgressCatalogRow>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::store::db::Reservation);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::ListedReleaseOverride>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::store::db::Ring>);
