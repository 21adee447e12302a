// The JSON codecs of the signer's wire records (the *_records.h headers of its
// operations), each compiled once here: the signer and its callers both link
// this library, and the headers declare them extern.
#include "base/json_impl.h"
#include "signer/allocator/head.h"
#include "signer/allocator/records.h"
#include "signer/custody/key.h"
#include "signer/dns/sign_delegation.h"
#include "signer/home/sign_home_approval.h"
#include "signer/home/sign_home_statement.h"
#include "signer/home/sign_home_visit.h"
#include "signer/home/sign_home_visit_voucher.h"
#include "signer/import/records.h"
#include "signer/issue/records.h"
#include "signer/mint/records.h"
#include "signer/retire/retire_records.h"
#include "signer/rpc/controller_signer.h"
#include "signer/rpc/ops.h"
#include "signer/tech/bridge_tech_cert.h"
#include "signer/tech/probe_cert.h"
#include "signer/trust/bind_owner_records.h"
#include "signer/trust/owner_change_records.h"
#include "signer/trust/public_keys_records.h"
#include "signer/trust/statement_records.h"
#include "signer/trust/trust_doc_records.h"

// Each direction of a record is its own instantiation, and the two may stand far apart: the
// Marshal of this answer is near the end of the list. Search the whole list before adding a line,
// so that a direction isn't instantiated twice.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::PublicKeysResp);
// OrgRetireBody is listed for Marshal alone, unlike OrgRetireReq, which is also decoded further
// down.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OrgRetireBody);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OrgRetireReq);
// These three owner records are encoded through this list but not decoded through it; their
// Unmarshal has no line here.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OwnerBind);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OwnerRotate);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OwnerUnbind);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::PublicKeysReq);

// A caller's half of an operation: Client::Call marshals the request and unmarshals the answer.
// The signer needs the reverse pair, which for ImportKey stands further down.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ImportKeyResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ImportKeyReq);

// CreateCA has both halves in this group, while CreateAnchorReq and IssueCertReq have only their
// encoders here and their decoders near the end.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::CreateCAReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::CreateCAResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::CreateAnchorReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::CreateCAReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::CreateCAResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueCertReq);

// Both directions of EnvelopeResp and of SignControllerReq are declared extern in
// controller_signer.h. Dropping one of those four lines would leave code that includes the header
// and uses that codec without a definition to link to.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::EnvelopeResp);
// The home statement, first visit and visit voucher requests are
// marshalled by the control side too, which links no signer folder but this
// one.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignHomeVisitReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignHomeStatementReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignHomeVisitVoucherReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::EnvelopeResp);
// Handler marshals RPCError for a 422 and CallJson unmarshals it, so the two sides must agree on
// its fields. CallJson also reads the plain {"error":...} replies into this record, leaving code
// empty.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::RPCError);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::RPCError);
// ControllerSigner::Seal leaves request_id empty, and the record lists that field in
// kJsonOmitEmpty, so the request it sends carries only body.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignControllerReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignHomeApprovalReq);
// For the bridge certificate this list holds the signer's half alone: the answer's Marshal here
// and the request's Unmarshal just below. Sending it through Client::Call would take the other two
// directions as well.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueBridgeTechCertResp);
// The probe certificate has all four directions, mixed in with the bridge's lines.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueProbeCertReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueProbeCertResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueBridgeTechCertReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueProbeCertReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueProbeCertResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignControllerReq);
// Marshalled by the control side when it creates an org.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignTrustDocReq);
// Requests the callers marshal and answers they read.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ImportCAReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ImportCertsReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ImportCAResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ImportCertsResp);
// The caller's half of the allocator append; the signer's half opens the run that starts at the
// Marshal of AllocatorAppendResp.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::AllocatorAppendResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::AllocatorAppendReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::AllocatorCosignReq);
// KeyResp is listed for reading alone.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::KeyResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignDelegationResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignDelegationReq);
// The matching request encoder is higher up, beside the CreateCA lines.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueCertResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::BindOwnerResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::BindOwnerReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueTechCertResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueTechCertReq);
// From here to the end each line belongs to the signer's half: a request is unmarshalled or an
// answer marshalled. The callers' directions are all above.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::AllocatorAppendResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::AllocatorAppendReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::AllocatorCosignReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignDelegationReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::SignDelegationResp);
// Decoders of the four home requests, whose encoders are in the group that starts with
// EnvelopeResp.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignHomeApprovalReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignHomeStatementReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignHomeVisitReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignHomeVisitVoucherReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ImportCertsResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ImportCAResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ImportKeyResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ImportCAReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ImportCertsReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ImportKeyReq);
// This answer has no Unmarshal in the list. A caller that needs only success or failure can use
// the Call without a target, which decodes nothing on a 200.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OrgRetireResp);
// Decoded here but not encoded, so a unit that sends this request can't take its Marshal from this
// list.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::DestroyOrgKeysReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::OrgRetireReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueCertResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::CreateAnchorReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueCertReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::BindOwnerResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::PublicKeysResp);
// The rotate and unbind answers are written but not read through this list, and their requests
// below are read but not written. BindOwner, by contrast, has both directions of both records.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::RotateOwnerResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::UnbindOwnerResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::BindOwnerReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::PublicKeysReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::RotateOwnerReq);
// Statement and trust document requests have no answer record of their own: both operations answer
// with EnvelopeResp, whose codecs are above.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignStatementReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::SignTrustDocReq);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::UnbindOwnerReq);
// With the next line this completes IssueTechCert, whose caller's half stands just before the
// signer's run.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::IssueTechCertResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::IssueTechCertReq);
