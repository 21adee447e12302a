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

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::AllocationPayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::CAPayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::CARetirePayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::ControllerPayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::Delegation*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::Entry*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::NATAllocationPayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::OrgPayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::OwnerRotatePayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::ParentBlockPayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::Reserved*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::Statement*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::registry::StatementEnvelope*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::ZonePayload*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                std::optional<std::vector<korvel::registry::Sig>>*);
template std::string korvel::json::Marshal(korvel::registry::AllocationPayload const&);
template std::string korvel::json::Marshal(korvel::registry::CAPayload const&);
template std::string korvel::json::Marshal(korvel::registry::CAProof const&);
template std::string korvel::json::Marshal(korvel::registry::CARetirePayload const&);
template std::string korvel::json::Marshal(korvel::registry::ControllerPayload const&);
template std::string korvel::json::Marshal(korvel::registry::Delegation const&);
template std::string korvel::json::Marshal(korvel::registry::Entry const&);
template std::string korvel::json::Marshal(korvel::registry::NATAllocationPayload const&);
template std::string korvel::json::Marshal(korvel::registry::OrgPayload const&);
template std::string korvel::json::Marshal(korvel::registry::OwnerRotatePayload const&);
template std::string korvel::json::Marshal(korvel::registry::ParentBlockPayload const&);
template std::string korvel::json::Marshal(korvel::registry::Reserved const&);
template std::string korvel::json::Marshal(korvel::registry::State const&);
template std::string korvel::json::Marshal(korvel::registry::Statement const&);
template std::string korvel::json::Marshal(korvel::registry::StatementEnvelope const&);
template std::string korvel::json::Marshal(korvel::registry::TrustNameView const&);
template std::string korvel::json::Marshal(korvel::registry::ZonePayload const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::Checkpoint*);
template std::string korvel::json::Marshal(korvel::registry::Checkpoint const&);
template std::string korvel::json::Marshal(std::vector<korvel::registry::Sig> const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::registry::CAProof*);
