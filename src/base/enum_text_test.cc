/*
 * Pins the stored texts of the program's enums to literal tables, so that a renamed, moved or
 * added text fails here even where its list still compiles. Static assertions first try the list
 * checks on small good and bad lists. CheckEnum then takes one row at a time through parsing,
 * Text, fmt and JSON, using the position in the row as the enumerator's number. The last two tests
 * put enums into records, plain and optional, where the record codec calls the same JsonRead and
 * JsonWrite overloads.
 */
#include "base/enum_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/admin_device_state.h"
#include "base/admin_device_verdict.h"
#include "base/agent_line_kind.h"
#include "base/api_key_state.h"
#include "base/approval_kind.h"
#include "base/approval_state.h"
#include "base/bug_status.h"
#include "base/ca_state.h"
#include "base/cert_state.h"
#include "base/cert_subject_kind.h"
#include "base/deletion_state.h"
#include "base/device_state.h"
#include "base/doc_kind.h"
#include "base/egress_status.h"
#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/identity_key_state.h"
#include "base/import_key_state.h"
#include "base/invite_state.h"
#include "base/join_code_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/name_state.h"
#include "base/name_target_kind.h"
#include "base/org_retire_state.h"
#include "base/org_status.h"
#include "base/placement_kind.h"
#include "base/proof_kind.h"
#include "base/registry_state.h"
#include "base/release_component.h"
#include "base/release_key_role.h"
#include "base/release_kind.h"
#include "base/request_kind.h"
#include "base/request_state.h"
#include "base/role.h"
#include "base/rollout_state.h"
#include "base/tech_device_state.h"
#include "base/trust_doc_state.h"
#include "base/v0_state.h"
#include "base/verb_role.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::APIKeyState);
// The enums listed here are the ones that have a block in the table test below, and the other way
// round. A new enum joins both, since CheckEnum marshals and unmarshals the bare enum.
KORVEL_JSON_LOCAL(korvel::AdminDeviceStatus);
KORVEL_JSON_LOCAL(korvel::AdminDeviceVerdict);
KORVEL_JSON_LOCAL(korvel::AgentLineKind);
KORVEL_JSON_LOCAL(korvel::ApprovalKind);
KORVEL_JSON_LOCAL(korvel::ApprovalState);
KORVEL_JSON_LOCAL(korvel::BugStatus);
KORVEL_JSON_LOCAL(korvel::BugWatchState);
KORVEL_JSON_LOCAL(korvel::CaState);
KORVEL_JSON_LOCAL(korvel::CertState);
KORVEL_JSON_LOCAL(korvel::CertSubjectKind);
KORVEL_JSON_LOCAL(korvel::DeletionState);
KORVEL_JSON_LOCAL(korvel::DeviceKind);
KORVEL_JSON_LOCAL(korvel::DeviceStatus);
KORVEL_JSON_LOCAL(korvel::DocKind);
KORVEL_JSON_LOCAL(korvel::EgressStatus);
KORVEL_JSON_LOCAL(korvel::GrantDocKind);
KORVEL_JSON_LOCAL(korvel::GrantState);
KORVEL_JSON_LOCAL(korvel::HomeAskKind);
KORVEL_JSON_LOCAL(korvel::HomeStatus);
KORVEL_JSON_LOCAL(korvel::IdentityKeyKind);
KORVEL_JSON_LOCAL(korvel::IdentityKeyStatus);
KORVEL_JSON_LOCAL(korvel::ImportKeyState);
KORVEL_JSON_LOCAL(korvel::InviteState);
KORVEL_JSON_LOCAL(korvel::JoinCodeKind);
KORVEL_JSON_LOCAL(korvel::NameState);
KORVEL_JSON_LOCAL(korvel::NameTargetKind);
KORVEL_JSON_LOCAL(korvel::OrgRetireState);
KORVEL_JSON_LOCAL(korvel::OrgStatus);
KORVEL_JSON_LOCAL(korvel::PlacementKind);
KORVEL_JSON_LOCAL(korvel::PlacementRollout);
KORVEL_JSON_LOCAL(korvel::ProofKind);
KORVEL_JSON_LOCAL(korvel::RegistryState);
KORVEL_JSON_LOCAL(korvel::ReleaseComponent);
KORVEL_JSON_LOCAL(korvel::ReleaseKeyRole);
KORVEL_JSON_LOCAL(korvel::ReleaseKind);
KORVEL_JSON_LOCAL(korvel::RequestKind);
KORVEL_JSON_LOCAL(korvel::RequestState);
KORVEL_JSON_LOCAL(korvel::Role);
KORVEL_JSON_LOCAL(korvel::RolloutState);
KORVEL_JSON_LOCAL(korvel::TechDeviceStatus);
KORVEL_JSON_LOCAL(korvel::TechMintState);
KORVEL_JSON_LOCAL(korvel::TrustDocState);
KORVEL_JSON_LOCAL(korvel::V0State);
KORVEL_JSON_LOCAL(korvel::VerbRole);

namespace korvel {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The compile-time check of a list, on a list right and wrong in each way it
// refuses: an enumerator out of its place, repeated or skipped, and a text
// repeated or empty. Every list in the tree passes it, or does not compile.
enum class Trio : uint8_t { kA, kB, kC };
using Trio3 = std::array<EnumText<Trio>, 3>;
using Trio2 = std::array<EnumText<Trio>, 2>;
// The enumerators have the values 0, 1 and 2, each equal to its index, which is all that InOrder
// compares. FindEnum depends on it: it turns the index of a matching text straight into an
// enumerator.
static_assert(enum_text_detail::InOrder(Trio3{
    {{Trio::kA, "a"}, {Trio::kB, "b"}, {Trio::kC, "c"}}}));
// Each text is compared with the ones before it, so any equal pair is met once, at its later
// member.
static_assert(enum_text_detail::Distinct(Trio3{
    {{Trio::kA, "a"}, {Trio::kB, "b"}, {Trio::kC, "c"}}}));
// Place 1 holds kC, whose value is 2, so the check stops there. Such a list would make FindEnum
// read "c" as kB.
static_assert(!enum_text_detail::InOrder(Trio3{
    {{Trio::kA, "a"}, {Trio::kC, "c"}, {Trio::kB, "b"}}}));
// The texts differ, but place 1 holds kA again, whose value is 0. The repeat is caught by its
// number, not by comparing entries.
static_assert(!enum_text_detail::InOrder(Trio3{
    {{Trio::kA, "a"}, {Trio::kA, "b"}, {Trio::kC, "c"}}}));
// Right order is not enough: place 0 must hold the enumerator of value 0, and kB is 1.
static_assert(!enum_text_detail::InOrder(Trio2{{{Trio::kB, "b"}, {Trio::kC, "c"}}}));
// With no entries the loop never runs, so it is the closing N > 0 that refuses the list.
static_assert(!enum_text_detail::InOrder(std::array<EnumText<Trio>, 0>{}));
// Both checks are needed: this list is in perfect order, yet "a" would read as kA for good and kB
// could never be read back.
static_assert(!enum_text_detail::Distinct(Trio3{
    {{Trio::kA, "a"}, {Trio::kB, "a"}, {Trio::kC, "c"}}}));
// The empty text is refused even though it occurs once, because an optional enum writes "" for
// none and an enumerator stored that way could not be told from it.
static_assert(!enum_text_detail::Distinct(Trio3{
    {{Trio::kA, "a"}, {Trio::kB, ""}, {Trio::kC, "c"}}}));

// One row of the table: an enum's stored texts in the order of its
// enumerators (what rows on disk hold, so an edit here is a migration), the
// texts it must refuse and its error's text.
struct EnumCase {
  // The index of a text here is the number its enumerator must have, so the order matters as much
  // as the spelling.
  std::vector<std::string_view> stored;
  // Near misses, such as another case, a trailing blank or a text that belongs to a related enum.
  // They are strings because each is joined into the expected message and marshalled as JSON.
  std::vector<std::string> others;
  // The error's text without the quoted input, which CheckEnum appends after a colon.
  std::string unknown;
};

// Every stored text reads to its enumerator and writes back byte for byte
// through Text, fmt and JSON; every other text, and a JSON value that is not
// a string, is the enum's own error naming the text.
template <TextEnum E>
void CheckEnum(const EnumCase& c) {
  // A list with more or fewer texts than the row ends this enum's check before the texts are
  // paired by index. ASSERT leaves only CheckEnum, so the enums after it are still checked.
  ASSERT_EQ(StoredTexts<E>().size(), c.stored.size());
  for (size_t i = 0; i < c.stored.size(); ++i) {
    const std::string_view s = c.stored[i];
    SCOPED_TRACE(s);
    Result<E> v = ParseEnum<E>(s);
    ASSERT_TRUE(v);
    // Catches two texts swapped in the list. Each would still round-trip through its own
    // enumerator, but rows already stored would change meaning.
    EXPECT_EQ(*v, static_cast<E>(i));
    EXPECT_EQ(Text(*v), s);
    EXPECT_EQ(fmt::format("<{}>", *v), fmt::format("<{}>", s));
    const std::string text = json::Marshal(*v);
    EXPECT_EQ(text, fmt::format("\"{}\"", s));
    // Starts from the mirrored enumerator, so that a read which reports success but leaves the
    // target alone is noticed: in a list of four, text 0 starts from enumerator 3. In a list of
    // odd length the middle text starts from its own value, as index 1 of three does.
    E back = static_cast<E>(c.stored.size() - 1 - i);
    ASSERT_TRUE(json::Unmarshal(text, &back));
    EXPECT_EQ(back, *v);
  }
  for (const std::string& other : c.others) {
    SCOPED_TRACE(other);
    Result<E> v = ParseEnum<E>(other);
    ASSERT_FALSE(v);
    // The parse error wraps the enum's own error, so callers can match it with Is whatever text
    // was given.
    EXPECT_TRUE(Is(v.error(), EnumTexts<E>::Unknown()));
    // For Role and "Owner" this is: unknown role: "Owner". The quotes are added by hand here,
    // which fits as long as the refused texts are plain ones with nothing to escape.
    EXPECT_EQ(v.error().text(), c.unknown + ": \"" + other + "\"");
    // Marshalling the text first makes it a well-formed JSON string, so the refusal comes from the
    // enum and not from the JSON parser.
    E out{};
    EXPECT_FALSE(json::Unmarshal(json::Marshal(other), &out));
  }
  E out{};
  // A number is refused even where it would fit: DeviceStatus has eight enumerators, so 7 is the
  // number of its last one. The error is still the enum's own, because JsonRead wraps it for
  // values that are not strings.
  Status number = json::Unmarshal("7", &out);
  ASSERT_FALSE(number);
  EXPECT_TRUE(Is(number.error(), EnumTexts<E>::Unknown()));
}

// Each enum has its own block so that its trace name ends with it; a failure is then reported
// under one enum's name and, inside the loops, one text.
TEST(EnumText, EveryEnumRoundTripsAndRefusesOtherTexts) {
  {
    SCOPED_TRACE("DeviceStatus");
    CheckEnum<DeviceStatus>({.stored = {"pending", "active", "dormant", "suspended", "revoked",
                                        "decommissioned", "moved", "forgotten"},
                             .others = {"", "Active", "gone", "active ", "relays"},
                             .unknown = "unknown device status"});
  }
  {
    SCOPED_TRACE("DeviceKind");
    CheckEnum<DeviceKind>({.stored = {"endpoint", "mobile", "lighthouse", "fedlighthouse", "relay",
                                      "gateway", "splash", "edgehost"},
                           .others = {"", "Active", "gone", "active ", "relays"},
                           .unknown = "unknown device kind"});
  }
  {
    // "active" and "dormant" are stored texts of DeviceStatus, and refused here.
    SCOPED_TRACE("AdminDeviceStatus");
    CheckEnum<AdminDeviceStatus>({.stored = {"pending", "approved", "revoked"},
                                  .others = {"", "Approved", "active", "dormant", "pending "},
                                  .unknown = "unknown admin device status"});
  }
  {
    // "none" comes first, so "pending" is 1 here but 0 in AdminDeviceStatus. Converting between
    // the two has to go by text or by case, not by number.
    SCOPED_TRACE("AdminDeviceVerdict");
    CheckEnum<AdminDeviceVerdict>(
        {.stored = {"none", "pending", "approved", "revoked", "expired"},
         .others = {"", "Approved", "active", "dormant", "expired ", "blocked"},
         .unknown = "unknown admin device verdict"});
  }
  {
    SCOPED_TRACE("JoinCodeKind");
    CheckEnum<JoinCodeKind>({.stored = {"device", "fleet", "infra", "placement"},
                             .others = {"", "Device", "fleets", "infra ", "edge"},
                             .unknown = "unknown join code kind"});
  }
  {
    // These three texts also occur in DeviceKind under other numbers: "lighthouse" is 0 here and 2
    // there. "gateway" is a device kind only, and refused.
    SCOPED_TRACE("PlacementKind");
    CheckEnum<PlacementKind>({.stored = {"lighthouse", "fedlighthouse", "relay"},
                              .others = {"", "Relay", "gateway", "relay ", "lighthouses"},
                              .unknown = "unknown placement kind"});
  }
  {
    SCOPED_TRACE("OrgStatus");
    CheckEnum<OrgStatus>({.stored = {"pending", "active", "suspended", "leaving", "deleted"},
                          .others = {"", "Active", "retired", "decommissioned", "leaving "},
                          .unknown = "unknown org status"});
  }
  {
    // The two-word texts here use an underscore, where ApprovalKind, RequestKind and RequestState
    // use a hyphen. No reader treats the two as equal, so "fixed-beta" is refused.
    SCOPED_TRACE("BugStatus");
    CheckEnum<BugStatus>({.stored = {"queued", "filed", "triaged", "in_fix", "fixed_beta", "fixed",
                                     "withdrawn", "removed"},
                          .others = {"", "Filed", "fixed-beta", "infix", "removed "},
                          .unknown = "unknown bug report status"});
  }
  {
    SCOPED_TRACE("EgressStatus");
    CheckEnum<EgressStatus>({.stored = {"declared", "arming", "active", "retired"},
                             .others = {"", "Active", "armed", "live", "retired "},
                             .unknown = "unknown egress status"});
  }
  {
    SCOPED_TRACE("TechDeviceStatus");
    CheckEnum<TechDeviceStatus>({.stored = {"pending", "approved", "dormant", "revoked"},
                                 .others = {"", "Approved", "active", "blocked", "revoked "},
                                 .unknown = "unknown tech device status"});
  }
  {
    SCOPED_TRACE("GrantState");
    CheckEnum<GrantState>({.stored = {"offered", "accepted", "active", "revoked", "expired"},
                           .others = {"", "Active", "pending", "denied", "offered "},
                           .unknown = "unknown grant state"});
  }
  {
    // A document's kind is "revoke" and a grant's state is "revoked"; "revoked" is refused here
    // although GrantState stores it.
    SCOPED_TRACE("GrantDocKind");
    CheckEnum<GrantDocKind>({.stored = {"offer", "accept", "refresh", "revoke"},
                             .others = {"", "Offer", "renew", "revoked", "offer "},
                             .unknown = "unknown grant document kind"});
  }
  {
    SCOPED_TRACE("ApprovalKind");
    CheckEnum<ApprovalKind>(
        {.stored = {"device", "tech-device", "tech-mint-overlimit", "anchor-use"},
         .others = {"", "Device", "tech_device", "anchor-use ", "admin"},
         .unknown = "unknown approval kind"});
  }
  {
    SCOPED_TRACE("ReleaseComponent");
    CheckEnum<ReleaseComponent>({.stored = {"agent", "dadaze"},
                                 .others = {"", "Agent", "tool", "agent ", "dadaze-engine"},
                                 .unknown = "unknown release component"});
  }
  {
    SCOPED_TRACE("AgentLineKind");
    CheckEnum<AgentLineKind>({.stored = {"result", "log"},
                              .others = {"", "Result", "results", "log ", "progress"},
                              .unknown = "unknown agent line kind"});
  }
  {
    // Both texts are also in Role, where "admin" is 1 and "tech" is 2; here they are 0 and 1.
    SCOPED_TRACE("HomeAskKind");
    CheckEnum<HomeAskKind>({.stored = {"admin", "tech"},
                            .others = {"", "Admin", "techs", "tech ", "owner"},
                            .unknown = "unknown home ask kind"});
  }
  {
    // "none" is an ordinary stored text here, the last enumerator. An optional HomeStatus without
    // a value is written as "", so the two stay apart.
    SCOPED_TRACE("HomeStatus");
    CheckEnum<HomeStatus>(
        {.stored = {"approved", "pending", "revoked", "blocked", "retired", "none"},
         .others = {"", "Approved", "active", "dormant", "none "},
         .unknown = "unknown home status"});
  }
  {
    SCOPED_TRACE("RequestKind");
    CheckEnum<RequestKind>({.stored = {"change", "setup", "apply-setup", "resource"},
                            .others = {"", "Change", "apply_setup", "change ", "changes"},
                            .unknown = "unknown request kind"});
  }
  {
    SCOPED_TRACE("IdentityKeyStatus");
    CheckEnum<IdentityKeyStatus>({.stored = {"active", "forgotten", "blocked"},
                                  .others = {"", "Active", "revoked", "retired", "blocked "},
                                  .unknown = "unknown identity key status"});
  }
  {
    SCOPED_TRACE("IdentityKeyKind");
    CheckEnum<IdentityKeyKind>({.stored = {"tpm", "software", "browser"},
                                .others = {"", "TPM", "passkey", "browsers", "tpm "},
                                .unknown = "unknown identity key kind"});
  }
  {
    SCOPED_TRACE("DocKind");
    CheckEnum<DocKind>({.stored = {"cert", "config", "names", "nat64", "nft", "tls", "splash-tls",
                                   "tech", "node", "placement"},
                        .others = {"", "Cert", "splash_tls", "trust", "node "},
                        .unknown = "unknown doc kind"});
  }
  {
    SCOPED_TRACE("CertSubjectKind");
    CheckEnum<CertSubjectKind>({.stored = {"endpoint", "mobile", "edge", "tech"},
                                .others = {"", "Edge", "relay", "gateway", "tech "},
                                .unknown = "unknown cert subject kind"});
  }
  {
    // "agent" is a stored text of ReleaseComponent, and refused here without its prefix.
    SCOPED_TRACE("ReleaseKind");
    CheckEnum<ReleaseKind>(
        {.stored = {"korvel-agent", "korvel-edge", "korvel-site-node"},
         .others = {"", "agent", "Korvel-agent", "korvel-sitenode", "korvel-edge "},
         .unknown = "unknown release kind"});
  }
  {
    SCOPED_TRACE("ProofKind");
    CheckEnum<ProofKind>({.stored = {"oidc", "passkey"},
                          .others = {"", "OIDC", "Passkey", "sso", "passkey "},
                          .unknown = "unknown proof kind"});
  }
  {
    // Two enums describe rollouts and share no text: "idle" and "failed" belong to this one,
    // "running" to RolloutState. Each row lists texts of the other among those it refuses.
    SCOPED_TRACE("PlacementRollout");
    CheckEnum<PlacementRollout>({.stored = {"idle", "restarting", "direct", "failed"},
                                 .others = {"", "Idle", "running", "restart", "direct "},
                                 .unknown = "unknown placement rollout state"});
  }
  {
    SCOPED_TRACE("RolloutState");
    CheckEnum<RolloutState>({.stored = {"running", "done", "aborted"},
                             .others = {"", "Running", "failed", "idle", "done "},
                             .unknown = "unknown rollout state"});
  }
  {
    SCOPED_TRACE("CaState");
    CheckEnum<CaState>({.stored = {"staged", "active", "retiring", "retired"},
                        .others = {"", "Active", "live", "current", "retired "},
                        .unknown = "unknown CA state"});
  }
  {
    // An approval is "denied" where a request is "declined"; this row and the RequestState row
    // each refuse the other's word.
    SCOPED_TRACE("ApprovalState");
    CheckEnum<ApprovalState>({.stored = {"pending", "approved", "denied", "used", "expired"},
                              .others = {"", "Pending", "declined", "edited-approved", "used "},
                              .unknown = "unknown approval state"});
  }
  {
    SCOPED_TRACE("RequestState");
    CheckEnum<RequestState>(
        {.stored = {"pending", "approved", "edited-approved", "declined", "withdrawn", "expired",
                    "fulfilled", "lapsed"},
         .others = {"", "Approved", "edited_approved", "denied", "used", "lapsed "},
         .unknown = "unknown request state"});
  }
  {
    SCOPED_TRACE("NameState");
    CheckEnum<NameState>({.stored = {"internal", "gated", "public"},
                          .others = {"", "Public", "private", "published", "gated "},
                          .unknown = "unknown name state"});
  }
  {
    // "cancelled" is stored with a double l, here and in DeletionState; the single-l spelling is
    // refused in both.
    SCOPED_TRACE("OrgRetireState");
    CheckEnum<OrgRetireState>({.stored = {"requested", "cancelled", "destroyed"},
                               .others = {"", "Requested", "canceled", "leaving", "destroyed "},
                               .unknown = "unknown org retire state"});
  }
  {
    SCOPED_TRACE("DeletionState");
    CheckEnum<DeletionState>({.stored = {"leaving", "purging", "deleted", "cancelled"},
                              .others = {"", "Leaving", "purged", "canceled", "requested"},
                              .unknown = "unknown deletion state"});
  }
  {
    SCOPED_TRACE("RegistryState");
    CheckEnum<RegistryState>({.stored = {"unregistered", "pending", "registered"},
                              .others = {"", "Registered", "delegated", "held", "pending "},
                              .unknown = "unknown registry state"});
  }
  {
    // The error's text says "v0 bridge state", which cannot be derived from the type's name, so
    // the row spells it out.
    SCOPED_TRACE("V0State");
    CheckEnum<V0State>({.stored = {"imported", "shadow", "bridged", "detached"},
                        .others = {"", "Bridged", "v0", "recreated", "shadow "},
                        .unknown = "unknown v0 bridge state"});
  }
  {
    // A certificate in use is "live" while a CA in use is "active"; the two rows refuse each
    // other's word.
    SCOPED_TRACE("CertState");
    CheckEnum<CertState>({.stored = {"staged", "live", "superseded", "revoked", "expired"},
                          .others = {"", "Live", "active", "retired", "live "},
                          .unknown = "unknown certificate state"});
  }
  {
    // The same words as CertState without "staged", but not in the same order: "expired" comes
    // before "revoked" here and after it there. The number 2 is "expired" here and "superseded"
    // there.
    SCOPED_TRACE("TechMintState");
    CheckEnum<TechMintState>({.stored = {"live", "superseded", "expired", "revoked"},
                              .others = {"", "Live", "staged", "active", "live "},
                              .unknown = "unknown tech mint state"});
  }
  {
    SCOPED_TRACE("APIKeyState");
    CheckEnum<APIKeyState>({.stored = {"active", "revoked", "expired", "suspended"},
                            .others = {"", "Active", "live", "paused", "suspended "},
                            .unknown = "unknown API key state"});
  }
  {
    SCOPED_TRACE("InviteState");
    CheckEnum<InviteState>({.stored = {"open", "used", "revoked", "expired"},
                            .others = {"", "Open", "pending", "claimed", "used "},
                            .unknown = "unknown invite state"});
  }
  {
    SCOPED_TRACE("TrustDocState");
    CheckEnum<TrustDocState>({.stored = {"current", "staged", "superseded"},
                              .others = {"", "Current", "active", "prepared", "staged "},
                              .unknown = "unknown trust doc state"});
  }
  {
    SCOPED_TRACE("ImportKeyState");
    CheckEnum<ImportKeyState>({.stored = {"open", "used", "superseded"},
                               .others = {"", "Open", "expired", "claimed", "used "},
                               .unknown = "unknown import key state"});
  }
  {
    SCOPED_TRACE("BugWatchState");
    CheckEnum<BugWatchState>({.stored = {"pending", "cased", "needs_person", "dropped_edited"},
                              .others = {"", "Pending", "needs-person", "dropped", "cased "},
                              .unknown = "unknown bug watch state"});
  }
  {
    SCOPED_TRACE("ReleaseKeyRole");
    CheckEnum<ReleaseKeyRole>({.stored = {"release", "canary", "rings"},
                               .others = {"", "Release", "root", "ring", "canary "},
                               .unknown = "unknown release key role"});
  }
  {
    // The first five texts are those of Role in the same order, so their numbers agree from 0 to
    // 4. "operator" is the extra sixth, and the Role row refuses it.
    SCOPED_TRACE("VerbRole");
    CheckEnum<VerbRole>({.stored = {"owner", "admin", "tech", "requester", "viewer", "operator"},
                         .others = {"", "Operator", "root", "grantee", "admin "},
                         .unknown = "unknown verb role"});
  }
  {
    SCOPED_TRACE("Role");
    CheckEnum<Role>({.stored = {"owner", "admin", "tech", "requester", "viewer"},
                     .others = {"", "Owner", "operator", "user", "admin ", "requesters"},
                     .unknown = "unknown role"});
  }
  {
    SCOPED_TRACE("NameTargetKind");
    CheckEnum<NameTargetKind>({.stored = {"device", "nat", "aaaa"},
                               .others = {"", "AAAA", "dev", "nat ", "a"},
                               .unknown = "unknown name target kind"});
  }
}

// The braces start both fields at the enumerator of value 0, so a record that has not been read
// holds "pending" and "endpoint".
struct Holder {
  DeviceStatus status{};
  DeviceKind kind{};
};
// The codec finds the members through this description; the empty list stands for no base classes.
// The expected JSON below has the members in the order given here, so reordering them changes the
// written text.
BOOST_DESCRIBE_STRUCT(Holder, (), (status, kind))

// Inside a record the fields carry their stored texts, and one unknown or
// mistyped field fails the whole record.
TEST(EnumText, RecordFieldsCarryTheStoredTexts) {
  // The values are 5 and 3, not the 0 that back starts with, so the comparisons below prove that
  // both fields were really read.
  Holder h{.status = DeviceStatus::kDecommissioned, .kind = DeviceKind::kFedLighthouse};
  const std::string text = json::Marshal(h);
  EXPECT_EQ(text, R"({"status":"decommissioned","kind":"fedlighthouse"})");
  Holder back;
  ASSERT_TRUE(json::Unmarshal(text, &back));
  EXPECT_EQ(back.status, h.status);
  EXPECT_EQ(back.kind, h.kind);
  // The other field is valid in both lines, so the one bad field alone fails the read. What back
  // holds after a failure is not checked.
  EXPECT_FALSE(json::Unmarshal(R"({"status":"gone","kind":"relay"})", &back));
  EXPECT_FALSE(json::Unmarshal(R"({"status":"active","kind":7})", &back));
}

struct MaybeHolder {
  std::optional<Role> role;
  std::optional<DeviceStatus> status;
  // Names the members left out when empty. Only status is listed, so a role of none is still
  // written as "" while a status of none disappears.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"status"};
};
BOOST_DESCRIBE_STRUCT(MaybeHolder, (), (role, status))

// A value that may be none reads in a record as a text member did: "" for
// none (left out where the record omits empty members), and "" or null read
// back as none; in messages it is its text or "".
TEST(EnumText, NoneIsTheEmptyText) {
  // Both members are none here, which shows the two treatments side by side.
  EXPECT_EQ(json::Marshal(MaybeHolder{}), R"({"role":""})");
  EXPECT_EQ(json::Marshal(MaybeHolder{.role = Role::kTech, .status = DeviceStatus::kPending}),
            R"({"role":"tech","status":"pending"})");
  struct Read {
    std::string text;
    bool ok;
    // What role must hold after a successful read; rows that must fail do not compare it.
    std::optional<Role> role;
  } reads[] = {
      {R"({"role":""})", true, std::nullopt},
      {R"({"role":null})", true, std::nullopt},
      {R"({"role":"viewer"})", true, Role::kViewer},
      {R"({})", true, Role::kAdmin},  // absent: unchanged
      {R"({"role":"Viewer"})", false, std::nullopt},
      {R"({"role":" "})", false, std::nullopt},
      {R"({"role":7})", false, std::nullopt},
  };
  for (const Read& r : reads) {
    // Starting from admin tells three outcomes apart: "" and null clear the role, "viewer"
    // replaces it, and an absent member leaves admin in place.
    MaybeHolder h{.role = Role::kAdmin};
    Status st = json::Unmarshal(r.text, &h);
    EXPECT_EQ(bool(st), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(h.role, r.role) << r.text;
    }
  }
  // The brackets make an empty text visible in the result.
  EXPECT_EQ(fmt::format("[{}]", std::optional<Role>()), "[]");
  EXPECT_EQ(fmt::format("[{}]", std::optional(Role::kRequester)), "[requester]");

  // A text is a value's only as its stored text; "" is none's only.
  struct Is {
    std::string_view text;
    std::optional<Role> role;
    bool is;
  } verdicts[] = {
      {"", std::nullopt, true},      {"tech", std::nullopt, false}, {"bogus", std::nullopt, false},
      {"", Role::kTech, false},      {"tech", Role::kTech, true},   {"Tech", Role::kTech, false},
      {"admin", Role::kTech, false}, {"tech ", Role::kTech, false},
  };
  for (const Is& v : verdicts)
    EXPECT_EQ(TextIs(v.text, v.role), v.is) << v.text << "/" << fmt::format("{}", v.role);
}

}  // namespace
}  // namespace korvel
