// The JSON codecs of the signer's wire records (the *_records.h headers of its
// operations), each compiled once here: the signer and its callers both link
// this library, and the headers declare them extern.
#include "base/json_impl.h"
#include "signer/home/sign_home_statement.h"
#include "signer/home/sign_home_visit.h"
#include "signer/home/sign_home_visit_voucher.h"
#include "signer/import/records.h"
#include "signer/issue/records.h"
#include "signer/retire/retire_records.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/bind_owner_records.h"
#include "signer/trust/owner_change_records.h"
#include "signer/trust/public_keys_records.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::PublicKeysResp*);
template std::string korvel::json::Marshal(korvel::signer::OrgRetireBody const&);
template std::string korvel::json::Marshal(korvel::signer::OrgRetireReq const&);
template std::string korvel::json::Marshal(korvel::signer::OwnerBind const&);
template std::string korvel::json::Marshal(korvel::signer::OwnerRotate const&);
template std::string korvel::json::Marshal(korvel::signer::OwnerUnbind const&);
template std::string korvel::json::Marshal(korvel::signer::PublicKeysReq const&);

template std::string korvel::json::Marshal(korvel::signer::SignHomeVisitReq const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::ImportKeyResp*);
template std::string korvel::json::Marshal(korvel::signer::ImportKeyReq const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::CreateCAReq*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::CreateCAResp*);
template std::string korvel::json::Marshal(korvel::signer::CreateAnchorReq const&);
template std::string korvel::json::Marshal(korvel::signer::CreateCAReq const&);
template std::string korvel::json::Marshal(korvel::signer::CreateCAResp const&);
template std::string korvel::json::Marshal(korvel::signer::IssueCertReq const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::EnvelopeResp*);
// The home statement and visit voucher requests are marshalled by the
// control side too, which links no signer folder but this one.
template std::string korvel::json::Marshal(korvel::signer::SignHomeStatementReq const&);
template std::string korvel::json::Marshal(korvel::signer::SignHomeVisitVoucherReq const&);
