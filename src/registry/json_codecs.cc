// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/proof.h"
#include "registry/state.h"
#include "registry/statement.h"
#include "registry/trust_name.h"

// Each line builds one direction for one type, so a record that is both read and written needs two
// lines, an Unmarshal and a Marshal. A type that a header declares extern but that has no line
// here still compiles in its callers and then fails at link time with an undefined symbol.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::AllocationPayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::CAPayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::CARetirePayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::ControllerPayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::Delegation);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::Entry);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::NATAllocationPayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::OrgPayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::OwnerRotatePayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::ParentBlockPayload);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::Reserved);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::Statement);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::StatementEnvelope);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::ZonePayload);
// To the compiler the optional form is a type of its own, so it needs this line besides the one
// for the plain vector. It is built for reading only.
KORVEL_JSON_INSTANTIATE(Unmarshal, std::optional<std::vector<korvel::registry::Sig>>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::AllocationPayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::CAPayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::CAProof);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::CARetirePayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::ControllerPayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::Delegation);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::Entry);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::NATAllocationPayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::OrgPayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::OwnerRotatePayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::ParentBlockPayload);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::Reserved);
// State gets a Marshal but no Unmarshal here; the mirror, for one, obtains its State by running
// Fold over the log, not from JSON.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::State);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::Statement);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::StatementEnvelope);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::TrustNameView);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::ZonePayload);

// Publisher::Publish reads a sink's published checkpoint through this codec, and MirrorFiles
// writes that file through the Marshal below, so the two must agree on the JSON form.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::Checkpoint);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::registry::Checkpoint);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::registry::Sig>);

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::registry::CAProof);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::registry::Sig>);
