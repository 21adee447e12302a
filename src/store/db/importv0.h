// The predecessor import's statements: the handle and anchor checks, the rows
// of one import (each inserting only what is absent or updating only what
// differs, so a second import changes 0 rows), the certificate lookup, the
// report row, and the reads of the imported org's projection. Each statement is
// one typed function, written at build time from its text in importv0_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/device_state.h"
#include "base/encoding.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// --- the run's checks -------------------------------------------------------------

Result<std::vector<std::string>> ImportV0OrgSlug(const Context& ctx, DBTX& db,
                                                 const std::string& args);

// The setting written by the org's creation, as text (a JSON text unquoted).
Result<std::vector<std::string>> ImportV0SettingSlug(const Context& ctx, DBTX& db,
                                                     const std::string& args);

// Two layers to test in order: the Result for a failed statement, then the optional, where none
// means that no anchor kid is set. Read this before ImportV0SetAnchor, whose Status does not tell
// whether an anchor was there.
Result<std::optional<std::string>> ImportV0AnchorKid(const Context& ctx, DBTX& db,
                                                     const std::string& args);

Status ImportV0SetAnchor(const Context& ctx, DBTX& db, const OrgAndKid& args);

// --- the rows -------------------------------------------------------------------

struct ImportV0OrgShaParams {
  OrgID org_id;
  // The key that ImportV0HasCA asks for and ImportV0MarkCA records; both calls need the same text
  // for one CA.
  std::string ca_sha;
};
// The empty first list says there are no base classes; the second names the members that code
// walking the description can see. A member added to the struct but not here still compiles and is
// silently passed over, so a change to the struct needs the same change in this list, in the same
// order.
BOOST_DESCRIBE_STRUCT(ImportV0OrgShaParams, (), (org_id, ca_sha))

Result<bool> ImportV0HasCA(const Context& ctx, DBTX& db, const ImportV0OrgShaParams& args);

Result<int64_t> ImportV0MarkCA(const Context& ctx, DBTX& db, const ImportV0OrgShaParams& args);

Result<bool> ImportV0HasOrgRow(const Context& ctx, DBTX& db, const std::string& args);

struct ImportV0RingParams {
  EmptyIfNone<OrgID> org_id;
  std::string ring;
};
BOOST_DESCRIBE_STRUCT(ImportV0RingParams, (), (org_id, ring))

Result<int64_t> ImportV0SetRing(const Context& ctx, DBTX& db, const ImportV0RingParams& args);

struct ImportV0OrgRowParams {
  EmptyIfNone<OrgID> org_id;
  // Kept from the first import: if that one stored slug a with hash X and a second brings slug b
  // with hash Y, the row ends with slug a and hash Y.
  std::string slug;
  // The switch for the export's columns: the same hash again leaves them alone and counts 0.
  std::string export_sha;
  // Not optional, so it has to be set: left out, the zero time would be sent as if it were the
  // export's date.
  Time exported_at{};
  std::string backup_tag;
  // From here on the members hold the export's parts as raw JSON. policy, catalogs, blocklist and
  // site_rows have members of the same name in ProjectV0OrgRow, so their layout matters to the
  // projection too; org_row and fleet have none there.
  json::RawJson org_row;
  json::RawJson policy;
  json::RawJson catalogs;
  json::RawJson fleet;
  json::RawJson blocklist;
  json::RawJson site_rows;
};
BOOST_DESCRIBE_STRUCT(ImportV0OrgRowParams, (),
                      (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, catalogs,
                       fleet, blocklist, site_rows))

// A new manifest hash replaces the export's columns; slug and backup tag
// keep their first values.
Result<int64_t> ImportV0UpsertOrgRow(const Context& ctx, DBTX& db,
                                     const ImportV0OrgRowParams& args);

// The native device an earlier import made for the address.
Result<std::vector<std::string>> ImportV0DeviceAt(const Context& ctx, DBTX& db,
                                                  const OrgAndV4Addr& args);

// No member is optional, so the struct cannot mark one as untouched. Fill in all nine, starting
// from the present value where it should stay: an empty string or vector is a value like any other
// here.
struct ImportV0UpdateDeviceParams {
  EmptyIfNone<OrgID> org_id;
  std::string id;
  std::string status;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  std::string name;
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(ImportV0UpdateDeviceParams, (),
                      (org_id, id, status, groups, zone, posture, profiles, name, hostname))

Result<int64_t> ImportV0UpdateDevice(const Context& ctx, DBTX& db,
                                     const ImportV0UpdateDeviceParams& args);

struct ImportV0BridgeDeviceParams {
  EmptyIfNone<OrgID> org_id;
  std::string id;
  // None when no sighting is known; a zero time would claim one.
  std::optional<Time> last_seen;
};
BOOST_DESCRIBE_STRUCT(ImportV0BridgeDeviceParams, (), (org_id, id, last_seen))

Result<int64_t> ImportV0BridgeDevice(const Context& ctx, DBTX& db,
                                     const ImportV0BridgeDeviceParams& args);

struct ImportV0EntityParams {
  EmptyIfNone<OrgID> org_id;
  IPAddr v4_addr;
  // None for an entity that got no device. VerifyV0DeviceRow shows that case as an empty string,
  // so the two sides test for it differently.
  std::optional<std::string> device_id;
  std::string disposition;
  std::string reason;
  json::RawJson row;
};
BOOST_DESCRIBE_STRUCT(ImportV0EntityParams, (),
                      (org_id, v4_addr, device_id, disposition, reason, row))

// A device entity: a differing row or device id makes the address's row a
// device row.
Result<int64_t> ImportV0UpsertDeviceEntity(const Context& ctx, DBTX& db,
                                           const ImportV0EntityParams& args);

Result<int64_t> ImportV0InsertEntity(const Context& ctx, DBTX& db,
                                     const ImportV0EntityParams& args);

struct ImportV0LeaseParams {
  EmptyIfNone<OrgID> org_id;
  IPAddr addr;
  std::string purpose;
  std::optional<Time> held_until;
};
BOOST_DESCRIBE_STRUCT(ImportV0LeaseParams, (), (org_id, addr, purpose, held_until))

Result<int64_t> ImportV0HoldLease(const Context& ctx, DBTX& db, const ImportV0LeaseParams& args);

Result<bool> ImportV0HasSite(const Context& ctx, DBTX& db, const OrgAndId& args);

struct ImportV0SiteParams {
  EmptyIfNone<OrgID> org_id;
  std::string id;
  std::vector<IPPrefix> lan_cidrs;
  std::optional<IPPrefix> nat_slice;
};
BOOST_DESCRIBE_STRUCT(ImportV0SiteParams, (), (org_id, id, lan_cidrs, nat_slice))

Result<int64_t> ImportV0InsertSite(const Context& ctx, DBTX& db, const ImportV0SiteParams& args);

struct ImportV0PrefixParams {
  EmptyIfNone<OrgID> org_id;
  IPPrefix prefix;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(ImportV0PrefixParams, (), (org_id, prefix, purpose))

Result<int64_t> ImportV0ReservePrefix(const Context& ctx, DBTX& db,
                                      const ImportV0PrefixParams& args);

struct ImportV0NatParams {
  EmptyIfNone<OrgID> org_id;
  std::string id;
  std::string site_id;
  // nat_ip and lan_ip have the same type, so swapping them in a positional initialiser compiles;
  // nat_ip comes first in the struct and in the description.
  IPAddr nat_ip;
  IPAddr lan_ip;
  // None is a missing value, while a RawJson holding null or [] is a JSON value that is there.
  // ImportV0ProfileParams::ports has no such missing case.
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ImportV0NatParams, (),
                      (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name))

Result<int64_t> ImportV0InsertNat(const Context& ctx, DBTX& db, const ImportV0NatParams& args);

// Carries notes along with the ranges, but ProjectV0CatalogRow has only name and cidrs, so the
// projection does not see them.
struct ImportV0CatalogParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  std::vector<IPPrefix> cidrs;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(ImportV0CatalogParams, (), (org_id, name, cidrs, notes))

Result<int64_t> ImportV0InsertCatalog(const Context& ctx, DBTX& db,
                                      const ImportV0CatalogParams& args);

struct ImportV0EgressParams {
  OrgID org_id;
  std::string name;
  // The ranges can be named through a catalogue entry or given in cidrs. The struct allows both
  // and neither, so choosing is the caller's part.
  std::optional<std::string> catalog_ref;
  // None means no list of its own; a present but empty vector is a list with no ranges. Code that
  // builds this must not turn one into the other.
  std::optional<std::vector<IPPrefix>> cidrs;
  std::string status;
  std::vector<std::string> anchor_sites;
  json::RawJson device_scope;
};
BOOST_DESCRIBE_STRUCT(ImportV0EgressParams, (),
                      (org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope))

Result<int64_t> ImportV0InsertEgress(const Context& ctx, DBTX& db,
                                     const ImportV0EgressParams& args);

struct ImportV0ProfileParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  json::RawJson ports;
};
BOOST_DESCRIBE_STRUCT(ImportV0ProfileParams, (), (org_id, name, ports))

Result<int64_t> ImportV0InsertProfile(const Context& ctx, DBTX& db,
                                      const ImportV0ProfileParams& args);

struct ImportV0EdgeParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  std::string kind;
  IPAddr v4_addr;
  std::optional<std::string> site_id;
  json::RawJson v0_row;
};
BOOST_DESCRIBE_STRUCT(ImportV0EdgeParams, (), (org_id, name, kind, v4_addr, site_id, v0_row))

Result<int64_t> ImportV0InsertEdge(const Context& ctx, DBTX& db, const ImportV0EdgeParams& args);

struct ImportV0NameParams {
  EmptyIfNone<OrgID> org_id;
  std::string label;
  std::string target;
};
BOOST_DESCRIBE_STRUCT(ImportV0NameParams, (), (org_id, label, target))

Result<int64_t> ImportV0InsertName(const Context& ctx, DBTX& db, const ImportV0NameParams& args);

struct ImportV0BlockParams {
  EmptyIfNone<OrgID> org_id;
  std::string fp;
  std::string reason;
  // Required, so an entry without a known end cannot be written here without inventing a time;
  // ImportV0RawBlockParams has no such member.
  Time cert_not_after{};
};
BOOST_DESCRIBE_STRUCT(ImportV0BlockParams, (), (org_id, fp, reason, cert_not_after))

Result<int64_t> ImportV0InsertBlock(const Context& ctx, DBTX& db, const ImportV0BlockParams& args);

struct ImportV0RawBlockParams {
  EmptyIfNone<OrgID> org_id;
  std::string entry;
  std::string form;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(ImportV0RawBlockParams, (), (org_id, entry, form, reason))

Result<int64_t> ImportV0InsertRawBlock(const Context& ctx, DBTX& db,
                                       const ImportV0RawBlockParams& args);

struct ImportV0LedgerParams {
  EmptyIfNone<OrgID> org_id;
  int32_t n = 0;
  json::RawJson line;
  // Alone among these members it can be none, for a line with no address. The fingerprints and the
  // path are plain strings, so one that is missing can only be passed as empty text.
  std::optional<IPAddr> v4_addr;
  std::string pubkey_fp;
  std::string dadaze_cert_fp;
  std::string issuance_path;
};
BOOST_DESCRIBE_STRUCT(ImportV0LedgerParams, (),
                      (org_id, n, line, v4_addr, pubkey_fp, dadaze_cert_fp, issuance_path))

Result<int64_t> ImportV0InsertLedger(const Context& ctx, DBTX& db,
                                     const ImportV0LedgerParams& args);

struct ImportV0ReportParams {
  OrgID org_id;
  std::string run_id;
  std::string mode;
  // Starts false, so a report that is never marked as good is stored as failed.
  bool ok = false;
  json::RawJson report;
};
BOOST_DESCRIBE_STRUCT(ImportV0ReportParams, (), (org_id, run_id, mode, ok, report))

Status ImportV0InsertReport(const Context& ctx, DBTX& db, const ImportV0ReportParams& args);

// --- the projection's reads ------------------------------------------------------

struct ProjectV0OrgRow {
  std::string slug;
  std::string state;
  json::RawJson policy;
  json::RawJson catalogs;
  json::RawJson blocklist;
  json::RawJson site_rows;
  // None when the org has no IPv4 prefix; test it before working out addresses from it.
  std::optional<IPPrefix> v4_prefix;
};
BOOST_DESCRIBE_STRUCT(ProjectV0OrgRow, (),
                      (slug, state, policy, catalogs, blocklist, site_rows, v4_prefix))

Result<ProjectV0OrgRow> ProjectV0Org(const Context& ctx, DBTX& db, const std::string& args);

struct ProjectV0ProfileRow {
  std::string name;
  json::RawJson ports;
};
BOOST_DESCRIBE_STRUCT(ProjectV0ProfileRow, (), (name, ports))

Result<std::vector<ProjectV0ProfileRow>> ProjectV0Profiles(const Context& ctx, DBTX& db,
                                                           const std::string& args);

// The native refusals the import did not write.
Result<std::vector<std::string>> ProjectV0NativeBlocklist(const Context& ctx, DBTX& db,
                                                          const std::string& args);

struct ProjectV0GatewayRow {
  std::string name;
  // None for a gateway without a site, not an empty id.
  std::optional<std::string> site_id;
  IPAddr v4_addr;
};
BOOST_DESCRIBE_STRUCT(ProjectV0GatewayRow, (), (name, site_id, v4_addr))

Result<std::vector<ProjectV0GatewayRow>> ProjectV0Gateways(const Context& ctx, DBTX& db,
                                                           const std::string& args);

// No member tells a global entry from the org's own; the order of the result is all that carries
// the difference.
struct ProjectV0CatalogRow {
  std::string name;
  std::vector<IPPrefix> cidrs;
};
BOOST_DESCRIBE_STRUCT(ProjectV0CatalogRow, (), (name, cidrs))

// Global entries first, so the org's own replace them.
Result<std::vector<ProjectV0CatalogRow>> ProjectV0Catalog(const Context& ctx, DBTX& db,
                                                          const std::string& args);

struct ProjectV0DeviceRow {
  std::string id;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  json::RawJson agent;
  IPAddr v4_addr;
  json::RawJson row;
};
BOOST_DESCRIBE_STRUCT(ProjectV0DeviceRow, (), (id, zone, posture, profiles, agent, v4_addr, row))

Result<std::vector<ProjectV0DeviceRow>> ProjectV0Devices(const Context& ctx, DBTX& db,
                                                         const std::string& args);

// --- the verification's reads ------------------------------------------------------

struct VerifyV0DeviceRow {
  IPAddr v4_addr;
  std::string device_id;  // empty when null
  std::string disposition;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(VerifyV0DeviceRow, (), (v4_addr, device_id, disposition, reason))

Result<std::vector<VerifyV0DeviceRow>> VerifyV0Devices(const Context& ctx, DBTX& db,
                                                       const std::string& args);

struct VerifyCertRow {
  std::string fp;
  std::string pem;
  // The pick goes by not_after and not by this, so the newest certificate may be in any state;
  // read it before using pem.
  std::string state;
};
BOOST_DESCRIBE_STRUCT(VerifyCertRow, (), (fp, pem, state))

struct VerifyCertParams {
  EmptyIfNone<OrgID> org_id;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(VerifyCertParams, (), (org_id, device_id))

// The device's newest certificate: the one with the latest not_after.
Result<VerifyCertRow> VerifyNewestCert(const Context& ctx, DBTX& db, const VerifyCertParams& args);

// Entries only, without the form or reason that ImportV0RawBlockParams carries.
Result<std::vector<std::string>> VerifyRawBlocklist(const Context& ctx, DBTX& db,
                                                    const std::string& args);

// --- the legacy trust document ---------------------------------------------------

Result<int64_t> TrustPrepV0Orgs(const Context& ctx, DBTX& db, const std::string& args);

// Returns no count, so the caller cannot tell whether there was an earlier document to replace.
Status TrustPrepSupersede(const Context& ctx, DBTX& db, const std::string& args);

struct TrustPrepInsertParams {
  OrgID org_id;
  Bytes body;
  // Passed beside body, not worked out from it. The caller hashes exactly the bytes in body,
  // because TrustPrepGet and TrustPrepMarkImported find the row by this text; the hash of a
  // re-encoded document would not match.
  std::string body_sha;
  std::string root_kid;
};
BOOST_DESCRIBE_STRUCT(TrustPrepInsertParams, (), (org_id, body, body_sha, root_kid))

Status TrustPrepInsert(const Context& ctx, DBTX& db, const TrustPrepInsertParams& args);

// Names one document by its content, so preparing a second for the org does not change what an
// earlier value points to.
struct TrustPrepShaParams {
  OrgID org_id;
  std::string body_sha;
};
BOOST_DESCRIBE_STRUCT(TrustPrepShaParams, (), (org_id, body_sha))

struct TrustPrepRow {
  Bytes body;
  std::string root_kid;
};
BOOST_DESCRIBE_STRUCT(TrustPrepRow, (), (body, root_kid))

Result<TrustPrepRow> TrustPrepGet(const Context& ctx, DBTX& db, const TrustPrepShaParams& args);

// Gives a Status only: whether a row was marked is not reported, so call it after TrustPrepGet has
// found the document.
Status TrustPrepMarkImported(const Context& ctx, DBTX& db, const TrustPrepShaParams& args);

// --- the shadow summary ------------------------------------------------------------

Result<std::optional<Time>> ShadowSince(const Context& ctx, DBTX& db, const std::string& args);

struct ShadowDeviceRow {
  std::string id;
  int64_t compared = 0;
  // Both flags start true and fall on a disagreement: 5 log rows of which one has a wrong kid give
  // compared 5, kid_ok false and render_ok true.
  bool kid_ok = true;
  bool render_ok = true;
};
BOOST_DESCRIBE_STRUCT(ShadowDeviceRow, (), (id, compared, kid_ok, render_ok))

// Every active imported device with its log rows' count and whether all
// agreed (true when it has none).
Result<std::vector<ShadowDeviceRow>> ShadowDevices(const Context& ctx, DBTX& db,
                                                   const std::string& args);

// --- the cohort hand-off ---------------------------------------------------------

struct HandoffDeviceRow {
  std::string id;
  // Text, unlike the IPAddr in ProjectV0DeviceRow, so it needs parsing before any address
  // arithmetic.
  std::string v4;
  std::string name;
  json::RawJson agent;
  std::string transport;
  bool handoff_ready = false;
  std::string ring;  // the device's, else the org's
  std::vector<std::string> groups;
  DeviceStatus status{};
};
BOOST_DESCRIBE_STRUCT(HandoffDeviceRow, (),
                      (id, v4, name, agent, transport, handoff_ready, ring, groups, status))

Result<std::vector<HandoffDeviceRow>> HandoffDevices(const Context& ctx, DBTX& db,
                                                     const std::string& args);

struct HandoffMarkParams {
  OrgID org_id;
  std::string id;
  // An argument, not implied by the call: true marks the device and false takes the mark back.
  // Left out, it sends false.
  bool ready = false;
};
BOOST_DESCRIBE_STRUCT(HandoffMarkParams, (), (org_id, id, ready))

Result<int64_t> HandoffMark(const Context& ctx, DBTX& db, const HandoffMarkParams& args);

}  // namespace korvel::store::db
