// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "protocol/answers.h"
#include "protocol/discovery.h"
#include "protocol/documents.h"
#include "protocol/envelope.h"
#include "protocol/home_approval.h"
#include "protocol/join.h"
#include "protocol/placement.h"
#include "protocol/records.h"
#include "protocol/rollover.h"
#include "protocol/stepup.h"
#include "protocol/tls.h"
#include "protocol/trust.h"

// An explicit instantiation emits the function's code in this unit. It needs the template's
// definition and the complete record type in view, so the includes above have to stay. A codec
// that a header declares extern needs its line here, or units that call it fail to link; the
// program may hold each such definition just once.
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::CheckinReq*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::protocol::EdgeHostReport*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::protocol::EdgeInstanceCounters*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::EnrollReq*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::SplashTLSDoc*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::TLSDoc*);
// UnmarshalStrict is a template of its own, so the Unmarshal line for the same record doesn't
// provide it. A record read both ways needs both lines.
template korvel::Status korvel::json::UnmarshalStrict(std::string_view,
                                                      korvel::protocol::SplashTLSDoc*);
// The parameter type selects the instantiation: writers take a const reference to the record,
// readers take the text and a pointer to fill. The spelling has to fit the template's declaration,
// or the line doesn't compile.
template std::string korvel::json::Marshal(korvel::protocol::CheckinReq const&);
template std::string korvel::json::Marshal(korvel::protocol::ClientVersion const&);
template std::string korvel::json::Marshal(korvel::protocol::Doc const&);
template std::string korvel::json::Marshal(korvel::protocol::EnrollReq const&);
template std::string korvel::json::Marshal(korvel::protocol::HomeIdentity const&);
// The join header declares JoinProof, JoinShown and NewOrgReq for Marshal alone, and this file
// follows it. To read one of them through a shared codec, add the Unmarshal declaration there and
// its line here together.
template std::string korvel::json::Marshal(korvel::protocol::JoinProof const&);
template std::string korvel::json::Marshal(korvel::protocol::JoinShown const&);
template std::string korvel::json::Marshal(korvel::protocol::JoinTech const&);
template std::string korvel::json::Marshal(korvel::protocol::NewOrgReq const&);
template std::string korvel::json::Marshal(korvel::protocol::ReqCommon const&);
template std::string korvel::json::Marshal(korvel::protocol::Resp const&);
template std::string korvel::json::Marshal(korvel::protocol::SplashTLSDoc const&);
template std::string korvel::json::Marshal(korvel::protocol::StepUpProof const&);
template std::string korvel::json::Marshal(korvel::protocol::TrustDoc const&);
template std::string korvel::json::Marshal(korvel::protocol::TrustState const&);
template std::string korvel::json::Marshal(korvel::protocol::UserAuth const&);
template std::string korvel::json::Marshal(korvel::protocol::WatchReq const&);
// A vector of records is a separate type to the template, so a line for the element type wouldn't
// cover it. The two vector writers need their own lines.
template std::string korvel::json::Marshal(std::vector<korvel::protocol::Acceptance> const&);
template std::string korvel::json::Marshal(std::vector<korvel::protocol::SSOProvider> const&);

template std::string korvel::json::Marshal(korvel::protocol::TLSDoc const&);

// TLSDoc has a lenient reader, a strict reader and a writer, in three different groups.
template korvel::Status korvel::json::UnmarshalStrict(std::string_view, korvel::protocol::TLSDoc*);

template std::string korvel::json::Marshal(korvel::protocol::EdgeHostReport const&);
template std::string korvel::json::Marshal(korvel::protocol::EdgeInstanceCounters const&);

// The order of the lines and groups has no effect on the result, and one record's codecs may be
// spread over them: JoinTech is read here and written by a line further up. Look through the whole
// list before adding a line, because a repeated one is an error.
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::Envelope*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::JoinTech*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::StepUpProof*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::UserAuth*);
template std::string korvel::json::Marshal(korvel::protocol::Discovery const&);
template std::string korvel::json::Marshal(korvel::protocol::HandoffClaimReq const&);
template std::string korvel::json::Marshal(korvel::protocol::Have const&);
template std::string korvel::json::Marshal(korvel::protocol::Health const&);
template std::string korvel::json::Marshal(korvel::protocol::HomeStatementReq const&);
template std::string korvel::json::Marshal(korvel::protocol::LeaveReq const&);
template std::string korvel::json::Marshal(korvel::protocol::PlacementDoc const&);
// SameTPMProof has its own JsonWrite and JsonRead, which leave out empty claims, but callers still
// enter through Marshal and Unmarshal. Both therefore need a line, this one and the reader's
// below.
template std::string korvel::json::Marshal(korvel::protocol::SameTPMProof const&);
template std::string korvel::json::Marshal(korvel::protocol::TechMintReq const&);
template std::string korvel::json::Marshal(korvel::protocol::TechRegisterReq const&);
template std::string korvel::json::Marshal(korvel::protocol::TrustKey const&);

// This reader starts from an already parsed JSON value instead of text, so a NodeDoc can be filled
// from a part of a larger document without parsing again.
template korvel::Status korvel::json::FromValue(boost::json::value const&,
                                                korvel::protocol::NodeDoc*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::Discovery*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::Doc*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::Health*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::PlacementDoc*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::ReqCommon*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::protocol::RolloverEnvelope*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::RootRollover*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::SameTPMProof*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::TechMintReq*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::protocol::TechRegisterReq*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::TrustDoc*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::UpdateFailed*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::protocol::WatchReq*);
// The readers of these two records stand in the group above. When a codec is dropped, remove its
// line and its extern declaration together: a declaration left alone still compiles and fails at
// link time, once some unit calls it.
template std::string korvel::json::Marshal(korvel::protocol::RolloverEnvelope const&);
template std::string korvel::json::Marshal(korvel::protocol::RootRollover const&);
