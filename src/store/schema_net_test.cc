// Tests of the instance, org, site, device, network-policy, edge, release,
// DNS, TLS, PKI, reservation and predecessor-bridge tables as the migrations
// leave them: named constraints and trigger refusals, the write-back feed,
// row-level security as the runtime roles see it, the purge role's reach,
// the retention trim, the zone backfill, every role's grants and the seed.
// Each test gets a fresh database copied from the migrated template.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"
#include "store/testing/fixture.h"
#include "store/testing/schema_cases.h"
#include "store/value.h"

namespace korvel::store {
namespace {

using testing::Case;
using testing::ExpectCase;
using testing::Instance;
using testing::kControl;
using testing::kPurge;
using testing::kRo;
using testing::kSigner;
using testing::kSuper;
using testing::None;
using testing::Org;
using testing::ParsePrivileges;
using testing::Privileges;
using testing::Scope;
using testing::ShowPrivileges;

// Runs SQL as a named database role inside a scope and compares the outcome with an expected
// SQLSTATE, constraint, message or text value. SchemaNetTest loads kSeed first, while
// SchemaNetFreshTest keeps the database as the migrations left it. Table-driven tests pass Case
// rows to Try and ExpectCase. Longer tests store their setup with Commit, mostly as kSuper because
// it spans orgs, and then read text back with Value. What Try and Value write does not last, so a
// change that a later step relies on has to go through Commit. The org scopes below use the ids of
// kSeed.
const Scope kA = Org("org_a");
const Scope kB = Org("org_b");
// The seed turns this org's status to 'deleted', so this is the scope in which the purge role is
// allowed to work. It also serves as an uninvolved third org where a test needs one that neither
// owns nor hosts a row.
const Scope kGone = Org("org_gone");
// No org is set. Under it the control role sees no row of an org-scoped table, while kSuper still
// sees and writes the rows of both live orgs, which is why cross-org setup pairs kSuper with this
// scope.
const Scope kNone = None();
// The value matters to the letter: PlacementsReadableByInstanceAndHostOperator sees the placement
// with "on" and nothing with "true", so the setting is not read as a general boolean.
const Scope kInstance = Instance("on");

// Three orgs (org_gone is a tombstone), one site and one endpoint in each
// live org, a NAT /64 for each org, and spare identity keys.
constexpr const char* kSeed = R"sql(
INSERT INTO org_handles (org_id, handle) VALUES ('org_a', 'alpha'), ('org_b', 'beta'), ('org_gone', 'gone');
INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES
  ('org_a', 'alpha', 'Alpha', 'fd00:a::/48'),
  ('org_b', 'beta', 'Beta', 'fd00:b::/48'),
  ('org_gone', 'gone', 'Gone', 'fd00:c::/48');
UPDATE orgs SET status = 'deleted' WHERE id = 'org_gone';
INSERT INTO generations (org_id) VALUES ('org_a'), ('org_b'), ('org_gone');
INSERT INTO identity_keys (kid, alg, pub)
  SELECT 'k' || repeat(c, 26), 'ed25519', '\x01' FROM unnest(ARRAY['a', 'b', 'c', 'd', 'e', 'f', 'g']) c;
INSERT INTO sites (org_id, id, slug) VALUES ('org_a', 'sit_a1', 'lan'), ('org_b', 'sit_b1', 'lan');
INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) VALUES
  ('dev_' || repeat('A', 26), 'org_a', 'k' || repeat('a', 26), 'endpoint', 'laptop', 'active', 'fd00:a::10', '\x01'),
  ('dev_' || repeat('B', 26), 'org_b', 'k' || repeat('b', 26), 'endpoint', 'desk', 'active', 'fd00:b::10', '\x02');
INSERT INTO nat_allocations (org_id, prefix) VALUES
  ('org_a', '2001:db8:a::/64'), ('org_b', '2001:db8:b::/64'), ('org_gone', '2001:db8:c::/64');
)sql";

// The device of org_a from the seed.
constexpr const char* kDevA = "'dev_AAAAAAAAAAAAAAAAAAAAAAAAAA'";

using testing::ErrText;

// Starts each test from kSeed. Tests lean on its exact numbers: one site and one device per live
// org, and seven identity keys, of which 'a' and 'b' belong to the seeded devices and 'c' to 'g'
// are free for hosts and devices a test adds. Adding a second device to org_a, for example, would
// change the feed text that ChangesFeedTheBridgedPredecessor expects.
class SchemaNetTest : public testing::SchemaTest {
 protected:
  std::string Seed() const override { return kSeed; }
};

// For tests about what the migrations alone produce. With the seed loaded, the check that tables
// ship empty would fail on orgs, sites, devices and the others that kSeed fills.
class SchemaNetFreshTest : public SchemaNetTest {
 protected:
  // The flag is a member of the base class, so it cannot be set in this constructor's initializer
  // list and is assigned in the body. GoogleTest constructs the fixture before it calls SetUp, so
  // the flag is in place by then.
  SchemaNetFreshTest() { seeded_ = false; }
};

// Stops after VALUES, so a case appends whole tuples and may append several, or a further
// statement. The order to fill is org, name, kind, site, day, start time, minutes: ('org_a', 'r1',
// 'relay', NULL, 'Mon', '02:00', 60) is a relay without a site.
constexpr const char* kNode =
    "INSERT INTO node_windows (org_id, name, kind, site_id, day, start_time, length_minutes) "
    "VALUES ";
// Leaves its tuple open after the hash and the org. The case supplies the other ten values, from
// kind to bound_site, and the closing parenthesis. The hash is fixed at 32 bytes of 0xab, so a
// case that adds a join_code_rings row has to repeat the same decode expression to refer to this
// code.
constexpr const char* kCode =
    "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, bound_kind, "
    "bound_name, "
    "bound_host, placement_id, host_sig, bound_site) VALUES (decode(repeat('ab', 32), 'hex'), "
    "'org_a', ";
// Takes whole nine-column tuples, so one statement can insert several CAs, as the cases on active,
// staged and retired CAs do. The third value, ca_sha, has to differ between tuples unless the case
// is about a repeated fingerprint: cas_ca_sha_key is unique across orgs.
constexpr const char* kCa =
    "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
    "signer_key_ref) VALUES ";
// Leaves the tuple open before its first value: the caller supplies all eleven, starting with the
// fingerprint, and closes the parenthesis. It is used after a kCa statement that ends in a
// semicolon, so that the ca_id named here already has its row.
constexpr const char* kCert =
    "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, not_before, "
    "not_after, "
    "issuance_path, state, pem) VALUES (";
// The org is filled in; six values remain: hostname, v4_addr, zone, claimed_by, claimed_at and
// created_by. The claim is the fourth and fifth of these, and a case that sets claimed_by but
// leaves claimed_at NULL is refused by reservations_check.
constexpr const char* kReservation =
    "INSERT INTO reservations (org_id, hostname, v4_addr, zone, claimed_by, claimed_at, "
    "created_by) VALUES ('org_a', ";
// Device id, org, key and role are fixed. The case ends the tuple with public_v4, public_v6,
// port_lo, port_hi and cap, the values under test: "NULL, '2001:db8::1', 1024, 65535, 0)" is
// accepted, and the same row with neither address is not.
constexpr const char* kHost =
    "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, public_v6, port_lo, port_hi, "
    "cap) VALUES "
    "('dev_' || repeat('H', 26), 'org_a', 'k' || repeat('c', 26), 'relay', ";
// Two statements: the first takes port 5000 on the host, the second places a relay on that port.
// Callers put kHostRow in front so that the host exists, and append code, code_hash and
// code_expires with the closing parenthesis. A code without its hash is refused; code, hash and
// expiry together are accepted.
constexpr const char* kPlacement =
    "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('dev_' || repeat('H', 26), 5000, "
    "'org_a', 'relay');"
    "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, code, "
    "code_hash, code_expires) "
    "VALUES ('plc_' || repeat('P', 26), 'org_a', 'dev_' || repeat('H', 26), 'relay', 'r1', 5000, "
    "'fd00:a::99', 'img', ";
// A complete statement, semicolon included, unlike kHost, so other SQL can follow it directly. It
// uses the same host id of 26 'H' characters that kPlacement and the edge_ports rows refer to.
constexpr const char* kHostRow =
    "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap) "
    "VALUES "
    "('dev_' || repeat('H', 26), 'org_a', 'k' || repeat('c', 26), 'relay', '192.0.2.1', 2000, "
    "3000, 4);";

// Covers one rule per row, often from both sides of a limit. A window of 29 or 241 minutes is
// refused and one of 30 is accepted, even starting at 23:59 and so running past midnight. A
// counter of 4611686018427387904, which is 2^62, is already too large. Rows that expect success
// matter as much as refusals: they show that a partial rule lets go again, such as a new rollout
// once the first is done, or a new halt after the lift.
TEST_F(SchemaNetTest, ConstraintsAndTriggerRefusals) {
  // A row reads name, role, scope, SQL, SQLSTATE, constraint, message. An empty SQLSTATE means the
  // SQL must succeed. 23505 is a unique violation, 23514 a check, 23503 a foreign key, 23P01 an
  // exclusion constraint and P0001 an exception raised in a function. 42501 covers a missing grant
  // as well as a row that row-level security rejects. The two constraint or message columns are
  // left blank where a row pins no more than the code. The first prefix is wrapped in std::string
  // because two char pointers cannot be added.
  const std::vector<Case> cases = {
      // Instance tables.
      {"second instance row", kControl, kNone,
       "INSERT INTO instance (controller_id) VALUES ('ctl_a'); INSERT INTO instance "
       "(controller_id) VALUES ('ctl_b')",
       "23505", "instance_pkey", ""},
      {"second registry pin", kControl, kNone,
       "INSERT INTO registry_pins (gseq, hash) VALUES (1, '\\x01'); INSERT INTO registry_pins "
       "(gseq, hash) VALUES (2, '\\x02')",
       "23505", "registry_pins_pkey", ""},
      {"home approval source", kControl, kNone,
       "INSERT INTO instance (controller_id, home_approval_source) VALUES ('ctl_a', 'home')",
       "23514", "instance_home_approval_source_check", ""},
      {"controller id form", kControl, kNone,
       "INSERT INTO instance (controller_id) VALUES ('ctl_A')", "23514",
       "instance_controller_id_check", ""},
      {"identity key kind set after registration", kControl, kNone,
       "UPDATE identity_keys SET kind = 'tpm' WHERE kid = 'k' || repeat('a', 26)", "P0001", "",
       "an identity key's kind is recorded once, at its first registration (decision 551)"},
      {"identity key status and counter", kControl, kNone,
       "UPDATE identity_keys SET status = 'blocked', ctr_hwm = 7 WHERE kid = 'k' || repeat('a', "
       "26)",
       "", "", ""},
      {"counter at 2^62", kControl, kNone,
       "UPDATE identity_keys SET ctr_hwm = 4611686018427387904 WHERE kid = 'k' || repeat('a', 26)",
       "23514", "identity_keys_ctr_hwm_check", ""},
      {"two released handles", kControl, kNone,
       "UPDATE org_handles SET handle = NULL WHERE org_id IN ('org_a', 'org_b')", "", "", ""},
      {"handle taken", kControl, kNone,
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', 'alpha')", "23505",
       "org_handles_handle_key", ""},
      {"handle with a leading hyphen", kControl, kNone,
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', '-alpha')", "23514",
       "org_handles_handle_check", ""},
      {"handle with a trailing hyphen", kControl, kNone,
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', 'alpha-')", "23514",
       "org_handles_handle_check", ""},
      {"handle of 64 characters", kControl, kNone,
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', repeat('h', 64))", "23514",
       "org_handles_handle_check", ""},
      {"ring membership is append-only: update", kControl, kNone,
       "INSERT INTO ring_membership (version, doc, sig, expires_at) VALUES (1, '\\x01', '\\x02', "
       "now());"
       "UPDATE ring_membership SET sig = '\\x03'",
       "42501", "", ""},
      {"ring membership is append-only: delete", kControl, kNone,
       "INSERT INTO ring_membership (version, doc, sig, expires_at) VALUES (1, '\\x01', '\\x02', "
       "now());"
       "DELETE FROM ring_membership",
       "42501", "", ""},
      {"registry entry of an unknown statement", kControl, kNone,
       "INSERT INTO registry_entries (gseq, statement_hash, ts, envelope, allocator_sig) "
       "VALUES (0, decode(repeat('00', 32), 'hex'), now(), '\\x01', '\\x02')",
       "23503", "registry_entries_statement_hash_fkey", ""},

      // NAT /64s: unique across orgs, burnt once deleted.
      {"NAT /64 held by another org", kControl, kA,
       "INSERT INTO nat_allocations (org_id, prefix) VALUES ('org_a', '2001:db8:b::/64')", "23505",
       "nat_allocations_prefix", ""},
      {"burnt NAT /64 drawn again", kSuper, kNone,
       "DELETE FROM nat_allocations WHERE prefix = '2001:db8:c::/64';"
       "INSERT INTO nat_allocations (org_id, prefix) VALUES ('org_a', '2001:db8:c::/64')",
       "P0001", "",
       "NAT /64 2001:db8:c::/64 belonged to a purged org and is never reused (decision 386)"},
      {"burnt NAT /64 in its own org", kSuper, kNone,
       "DELETE FROM nat_allocations WHERE prefix = '2001:db8:c::/64';"
       "INSERT INTO nat_allocations (org_id, prefix) VALUES ('org_gone', '2001:db8:c::/64')",
       "P0001", "",
       "NAT /64 2001:db8:c::/64 belonged to a purged org and is never reused (decision 386)"},
      {"NAT /48 is no /64", kControl, kA,
       "INSERT INTO nat_allocations (org_id, prefix) VALUES ('org_a', '2001:db8:d::/48')", "23514",
       "nat_allocations_prefix_check", ""},

      // Egress anchors and the site guard.
      {"egress anchor by slug", kControl, kA,
       "INSERT INTO egress_rows (org_id, name, status, anchor_sites) VALUES ('org_a', 'eg1', "
       "'declared', '{sit_a1,lan}')",
       "23503", "", "egress row eg1: anchor site lan is not a site of org org_a"},
      {"egress anchor of another org", kControl, kA,
       "INSERT INTO egress_rows (org_id, name, status, anchor_sites) VALUES ('org_a', 'eg1', "
       "'declared', '{sit_b1}')",
       "23503", "", "egress row eg1: anchor site sit_b1 is not a site of org org_a"},
      {"status change runs no anchor check", kSuper, kA,
       "SET LOCAL session_replication_role = replica;"
       "INSERT INTO egress_rows (org_id, name, status, anchor_sites) VALUES ('org_a', 'eg1', "
       "'declared', '{gone}');"
       "SET LOCAL session_replication_role = origin;"
       "UPDATE egress_rows SET status = 'active' WHERE name = 'eg1'",
       "", "", ""},
      {"anchor change is checked", kSuper, kA,
       "INSERT INTO egress_rows (org_id, name, status, anchor_sites) VALUES ('org_a', 'eg1', "
       "'declared', '{sit_a1}');"
       "UPDATE egress_rows SET anchor_sites = '{gone}' WHERE name = 'eg1'",
       "23503", "", "egress row eg1: anchor site gone is not a site of org org_a"},
      {"deleting an anchor site", kControl, kA,
       "INSERT INTO egress_rows (org_id, name, status, anchor_sites) VALUES ('org_a', 'eg1', "
       "'declared', '{sit_a1}');"
       "DELETE FROM sites WHERE id = 'sit_a1'",
       "23503", "", "site sit_a1 anchors an egress row: move or remove the row first"},
      {"deleting a site a NAT mapping uses", kControl, kA,
       "INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, family) "
       "VALUES ('org_a', 'nat1', 'sit_a1', '100.64.0.5', '192.168.1.5', 'v4');"
       "DELETE FROM sites WHERE id = 'sit_a1'",
       "23503", "nat_mappings_org_id_site_id_fkey", ""},
      {"deleting an unused site", kControl, kA, "DELETE FROM sites WHERE id = 'sit_a1'", "", "",
       ""},

      // NAT mappings and sites.
      {"IPv6 mapping with an IPv4 NAT address", kControl, kA,
       "INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip) VALUES ('org_a', 'nat1', "
       "'sit_a1', '100.64.0.5', '192.168.1.5')",
       "23514", "nat_mappings_family_addr", ""},
      {"HTTPS front on an IPv4 mapping", kControl, kA,
       "INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, family, https) "
       "VALUES ('org_a', 'nat1', 'sit_a1', '100.64.0.5', '192.168.1.5', 'v4', '{}')",
       "23514", "nat_mappings_https_check", ""},
      {"second IPv6 mapping of one LAN address", kControl, kA,
       "INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip) VALUES "
       "('org_a', 'nat1', 'sit_a1', '2001:db8:a::c0a8:105', '192.168.1.5'),"
       "('org_a', 'nat2', 'sit_a1', '2001:db8:a::1:c0a8:105', '192.168.1.5')",
       "23505", "nat_mappings_site_lan_v6", ""},
      {"second NAT address in an org", kControl, kA,
       "INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, family) VALUES "
       "('org_a', 'nat1', 'sit_a1', '100.64.0.5', '192.168.1.5', 'v4'),"
       "('org_a', 'nat2', 'sit_a1', '100.64.0.5', '192.168.1.6', 'v4')",
       "23505", "nat_mappings_org_id_nat_ip_key", ""},
      {"NAT64 index without its prefix", kControl, kA,
       "UPDATE sites SET nat64_index = 1 WHERE id = 'sit_a1'", "23514", "sites_nat64_both", ""},
      {"NAT64 index taken twice", kControl, kA,
       "UPDATE sites SET nat64_index = 1, nat64_prefix = '2001:db8:a:0:0:1::/96' WHERE id = "
       "'sit_a1';"
       "INSERT INTO sites (org_id, id, slug, nat64_index, nat64_prefix) VALUES ('org_a', 'sit_a2', "
       "'lab', 1, '2001:db8:a:0:0:2::/96')",
       "23505", "sites_nat64_index", ""},
      {"second site slug", kControl, kA,
       "INSERT INTO sites (org_id, id, slug) VALUES ('org_a', 'sit_a2', 'lan')", "23505",
       "sites_org_id_slug_key", ""},

      // Zones.
      {"zone named default", kControl, kA,
       "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, colour) VALUES "
       "('org_a', 'default', true, true, false, 'zone.user')",
       "23514", "net_zones_name_check", ""},
      {"zone named tech", kControl, kA,
       "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, colour) VALUES "
       "('org_a', 'tech', true, true, false, 'zone.user')",
       "23514", "net_zones_name_check", ""},
      {"zone name with a capital", kControl, kA,
       "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, colour) VALUES "
       "('org_a', 'Lab', true, true, false, 'zone.user')",
       "23514", "net_zones_name_check", ""},
      {"techs-only zone that answers ping", kControl, kA,
       "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, colour) VALUES "
       "('org_a', 'ops', false, true, true, 'zone.infra')",
       "23514", "net_zones_check", ""},
      {"colour value instead of a token", kControl, kA,
       "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, colour) VALUES "
       "('org_a', 'ops', false, true, false, '#ff0000')",
       "23514", "net_zones_colour_check", ""},

      // Node windows.
      {"relay window with a site", kControl, kA,
       std::string(kNode) + "('org_a', 'r1', 'relay', 'sit_a1', 'Mon', '02:00', 60)", "23514",
       "node_windows_check", ""},
      {"gateway window without a site", kControl, kA,
       std::string(kNode) + "('org_a', 'g1', 'gateway', NULL, 'Mon', '02:00', 60)", "23514",
       "node_windows_check", ""},
      {"window of 29 minutes", kControl, kA,
       std::string(kNode) + "('org_a', 'r1', 'relay', NULL, 'Mon', '02:00', 29)", "23514",
       "node_windows_length_minutes_check", ""},
      {"window of 241 minutes", kControl, kA,
       std::string(kNode) + "('org_a', 'r1', 'relay', NULL, 'Mon', '02:00', 241)", "23514",
       "node_windows_length_minutes_check", ""},
      {"window at 24:00", kControl, kA,
       std::string(kNode) + "('org_a', 'r1', 'relay', NULL, 'Mon', '24:00', 60)", "23514",
       "node_windows_start_time_check", ""},
      {"window of 30 minutes at 23:59", kControl, kA,
       std::string(kNode) + "('org_a', 'g1', 'gateway', 'sit_a1', 'Sun', '23:59', 30)", "", "", ""},
      {"second node with one MAC", kControl, kA,
       std::string(kNode) + "('org_a', 'r1', 'relay', NULL, 'Mon', '02:00', 60), ('org_a', 'r2', "
                            "'relay', NULL, 'Tue', '02:00', 60);"
                            "UPDATE node_windows SET mac = '02:00:00:00:00:01'",
       "23505", "node_windows_org_mac", ""},

      // Edge.
      {"edge port 443", kControl, kA,
       "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('dev_' || repeat('H', 26), 443, "
       "'org_a', 'relay')",
       "23514", "edge_ports_reserved", ""},
      {"edge port 4500", kControl, kA,
       "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('dev_' || repeat('H', 26), 4500, "
       "'org_a', 'relay')",
       "23514", "edge_ports_reserved", ""},
      {"edge host without an address", kControl, kA,
       std::string(kHost) + "NULL, NULL, 2000, 3000, 4)", "23514", "", ""},
      {"edge host port_lo below 1024", kControl, kA,
       std::string(kHost) + "'192.0.2.1', NULL, 1000, 3000, 4)", "23514", "", ""},
      {"edge host port_hi below port_lo", kControl, kA,
       std::string(kHost) + "'192.0.2.1', NULL, 3000, 2000, 4)", "23514", "", ""},
      {"edge host v6 only", kControl, kA,
       std::string(kHost) + "NULL, '2001:db8::1', 1024, 65535, 0)", "", "", ""},
      {"placement code without its hash", kControl, kA,
       std::string(kHostRow) + kPlacement + "'ABCD-EFGH', NULL, now() + interval '1 day')", "23514",
       "", ""},
      {"placement with code, hash and expiry", kControl, kA,
       std::string(kHostRow) + kPlacement + "'ABCD-EFGH', '\\x01', now() + interval '1 day')", "",
       "", ""},
      {"second running rollout", kControl, kNone,
       "INSERT INTO edge_rollouts (digest, state, started_by) VALUES ('sha256:' || repeat('a', "
       "64), 'running', 'operator:local'),"
       "('sha256:' || repeat('b', 64), 'running', 'operator:local')",
       "23505", "edge_rollouts_one_running", ""},
      {"new rollout after the first is done", kControl, kNone,
       "INSERT INTO edge_rollouts (digest, state, started_by) VALUES ('sha256:' || repeat('a', "
       "64), 'running', 'operator:local');"
       "UPDATE edge_rollouts SET state = 'done';"
       "INSERT INTO edge_rollouts (digest, state, started_by) VALUES ('sha256:' || repeat('b', "
       "64), 'running', 'operator:local')",
       "", "", ""},
      {"site relay pending and bound", kControl, kA,
       "INSERT INTO site_relays (id, org_id, name, device_id, public_addr) VALUES "
       "('srl_' || repeat('S', 26), 'org_a', 'r1', " +
           std::string(kDevA) + ", '192.0.2.1:4242')",
       "23514", "site_relays_check", ""},
      {"site relay neither pending nor bound", kControl, kA,
       "INSERT INTO site_relays (id, org_id, public_addr) VALUES ('srl_' || repeat('S', 26), "
       "'org_a', '192.0.2.1:4242')",
       "23514", "site_relays_check", ""},
      {"second pending site relay of one name", kControl, kA,
       "INSERT INTO site_relays (id, org_id, name, public_addr) VALUES "
       "('srl_' || repeat('S', 26), 'org_a', 'r1', '192.0.2.1:4242'), ('srl_' || repeat('T', 26), "
       "'org_a', 'r1', '192.0.2.2:4242')",
       "23505", "site_relays_pending", ""},

      // Releases.
      {"halt lifted by nobody at a time", kControl, kNone,
       "INSERT INTO release_halts (component, version, halted_by, lifted_at) VALUES ('agent', "
       "'1.2.3', 'operator:local', now())",
       "23514", "release_halts_check", ""},
      {"second live halt", kControl, kNone,
       "INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '1.2.3', "
       "'operator:local'),"
       "('agent', '1.2.3', 'operator:local')",
       "23505", "release_halts_live", ""},
      {"halt again after the lift", kControl, kNone,
       "INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '1.2.3', "
       "'operator:local');"
       "UPDATE release_halts SET lifted_by = 'operator:local', lifted_at = now();"
       "INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '1.2.3', "
       "'operator:local')",
       "", "", ""},
      {"override on ring default", kSuper, kA,
       "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
       "signing_level, expires_at) "
       "VALUES ('org_a', 'agent', 'default', '1.2.3', 'https://x', 'release', now())",
       "23514", "release_overrides_ring_check", ""},
      {"suppression on ring default", kControl, kA,
       "INSERT INTO release_suppressions (org_id, component, ring, version) VALUES ('org_a', "
       "'agent', 'default', '1.2.3')",
       "23514", "release_suppressions_ring_check", ""},
      {"control inserts no override", kControl, kA,
       "INSERT INTO release_overrides (org_id, component, ring, version, manifest_url, "
       "signing_level, expires_at) "
       "VALUES ('org_a', 'agent', 'main', '1.2.3', 'https://x', 'release', now())",
       "42501", "", ""},

      // Orgs.
      {"the /48 of a deleted org", kControl, Org("org_x"),
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', 'xray');"
       "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_x', 'xray', 'X', "
       "'fd00:c::/48')",
       "23505", "orgs_v6_prefix", ""},
      {"a released handle taken again", kSuper, kNone,
       "UPDATE orgs SET handle_released_at = now() WHERE id = 'org_gone';"
       "UPDATE org_handles SET handle = NULL WHERE org_id = 'org_gone';"
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', 'gone');"
       "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_x', 'gone', 'X', "
       "'fd00:d::/48')",
       "", "", ""},
      {"two unreleased holders of a handle", kSuper, kNone,
       "INSERT INTO org_handles (org_id, handle) VALUES ('org_x', 'xray');"
       "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES ('org_x', 'gone', 'X', "
       "'fd00:d::/48')",
       "23505", "orgs_handle", ""},
      {"a live org releasing its handle", kControl, kA,
       "UPDATE orgs SET handle_released_at = now() WHERE id = 'org_a'", "23514",
       "orgs_handle_released", ""},
      {"unknown org status", kControl, kA, "UPDATE orgs SET status = 'gone' WHERE id = 'org_a'",
       "23514", "orgs_status_check", ""},
      {"org ring default", kControl, kA, "UPDATE orgs SET ring = 'default' WHERE id = 'org_a'",
       "23514", "orgs_ring_check", ""},
      {"overlapping prefixes of one org", kControl, kA,
       "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('org_a', '10.1.0.0/16', 'devices'), "
       "('org_a', '10.1.2.0/24', 'site:sit_a1')",
       "23P01", "prefixes_org_id_prefix_excl", ""},
      {"one prefix in two orgs", kSuper, kNone,
       "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('org_a', '10.1.0.0/16', 'devices'), "
       "('org_b', '10.1.0.0/16', 'devices')",
       "", "", ""},
      {"unknown prefix purpose", kControl, kA,
       "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('org_a', '10.1.0.0/16', 'site:')",
       "23514", "prefixes_purpose_check", ""},
      {"second open deletion", kControl, kA,
       "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, purge_after) "
       "VALUES "
       "('odl_1', 'org_a', 'owner', 'user:usr_a', 'active', 'purging', now()),"
       "('odl_2', 'org_a', 'owner', 'user:usr_a', 'active', 'leaving', now())",
       "23505", "org_deletions_open", ""},
      {"new deletion after a cancelled one", kControl, kA,
       "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, purge_after) "
       "VALUES "
       "('odl_1', 'org_a', 'owner', 'user:usr_a', 'active', 'leaving', now());"
       "UPDATE org_deletions SET state = 'cancelled';"
       "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, purge_after) "
       "VALUES "
       "('odl_2', 'org_a', 'owner', 'user:usr_a', 'pending', 'leaving', now())",
       "", "", ""},
      {"deletion class", kControl, kA,
       "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, purge_after) VALUES "
       "('odl_1', 'org_a', 'whim', 'user:usr_a', 'active', now())",
       "23514", "org_deletions_class_check", ""},
      {"control deletes no deletion record", kControl, kA, "DELETE FROM org_deletions", "42501", "",
       ""},

      // Devices and join codes.
      {"device ring empty", kControl, kA,
       "UPDATE devices SET ring = '' WHERE id = " + std::string(kDevA), "23514", "devices_ring_set",
       ""},
      {"device ring default", kControl, kA,
       "UPDATE devices SET ring = 'default' WHERE id = " + std::string(kDevA), "23514",
       "devices_ring_set", ""},
      {"device on an unknown site", kControl, kA,
       "UPDATE devices SET site_id = 'sit_b1' WHERE id = " + std::string(kDevA), "23503",
       "devices_site_fkey", ""},
      {"device kind", kControl, kA,
       "UPDATE devices SET kind = 'toaster' WHERE id = " + std::string(kDevA), "23514",
       "devices_kind_check", ""},
      {"device code with cap 2", kControl, kA,
       std::string(kCode) + "'device', 'user:u', 2, now(), NULL, NULL, NULL, NULL, NULL, NULL)",
       "23514", "", ""},
      {"infra code without bound kind and name", kControl, kA,
       std::string(kCode) + "'infra', 'user:u', 1, now(), NULL, NULL, NULL, NULL, NULL, NULL)",
       "23514", "join_codes_bound", ""},
      {"fleet code with a host signature", kControl, kA,
       std::string(kCode) + "'fleet', 'user:u', 5, now(), NULL, NULL, NULL, NULL, '\\x01', NULL)",
       "23514", "join_codes_placement", ""},
      {"placement code without a host", kControl, kA,
       std::string(kCode) +
           "'placement', 'user:u', 1, now(), 'relay', 'r1', NULL, 'plc_1', NULL, NULL)",
       "23514", "join_codes_placement", ""},
      {"site on a fleet code", kControl, kA,
       std::string(kCode) + "'fleet', 'user:u', 5, now(), NULL, NULL, NULL, NULL, NULL, 'sit_a1')",
       "23514", "join_codes_bound_site_gateway", ""},
      {"gateway code on another org's site", kControl, kA,
       std::string(kCode) +
           "'infra', 'user:u', 1, now(), 'gateway', 'g1', NULL, NULL, NULL, 'sit_b1')",
       "23503", "join_codes_bound_site_fkey", ""},
      {"code ring default", kControl, kA,
       std::string(kCode) + "'device', 'user:u', 1, now(), NULL, NULL, NULL, NULL, NULL, NULL);"
                            "INSERT INTO join_code_rings (hash, org_id, ring) VALUES "
                            "(decode(repeat('ab', 32), 'hex'), 'org_a', 'default')",
       "23514", "join_code_rings_not_default", ""},

      // PKI.
      {"second active CA", kControl, kA,
       std::string(kCa) +
           "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'active', 'k1'),"
           "('ca2', 'org_a', repeat('2', 64), '{fd00:a::/48}', now(), now(), 'p', 'active', 'k2')",
       "23505", "cas_one_active", ""},
      {"second staged CA", kControl, kA,
       std::string(kCa) +
           "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'staged', 'k1'),"
           "('ca2', 'org_a', repeat('2', 64), '{fd00:a::/48}', now(), now(), 'p', 'staged', 'k2')",
       "23505", "cas_one_staged", ""},
      {"many retired CAs", kControl, kA,
       std::string(kCa) +
           "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'retiring', "
           "'k1'),"
           "('ca2', 'org_a', repeat('2', 64), '{fd00:a::/48}', now(), now(), 'p', 'retiring', "
           "'k2'),"
           "('ca3', 'org_a', repeat('3', 64), '{fd00:a::/48}', now(), now(), 'p', 'retired', 'k3')",
       "", "", ""},
      {"CA fingerprint of another org", kSuper, kNone,
       std::string(kCa) +
           "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'active', 'k1'),"
           "('ca2', 'org_b', repeat('1', 64), '{fd00:b::/48}', now(), now(), 'p', 'active', 'k2')",
       "23505", "cas_ca_sha_key", ""},
      {"certificate fingerprint of another org", kSuper, kNone,
       std::string(kCa) +
           "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'active', 'k1'),"
           "('ca2', 'org_b', repeat('2', 64), '{fd00:b::/48}', now(), now(), 'p', 'active', "
           "'k2');" +
           kCert +
           "repeat('c', 64), 'org_a', 'ca1', 'endpoint', '\\x01', '{fd00:a::10/48}', now(), now(), "
           "'p', 'live', 'p');" +
           kCert +
           "repeat('c', 64), 'org_b', 'ca2', 'endpoint', '\\x01', '{fd00:b::10/48}', now(), now(), "
           "'p', 'live', 'p')",
       "23505", "issued_certs_pkey", ""},
      {"control inserts no certificate", kControl, kA,
       std::string(kCa) +
           "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'active', "
           "'k1');" +
           kCert +
           "repeat('c', 64), 'org_a', 'ca1', 'endpoint', '\\x01', '{fd00:a::10/48}', now(), now(), "
           "'p', 'live', 'p')",
       "42501", "", ""},

      // Reservations.
      {"claimed by without a time", kControl, kA,
       std::string(kReservation) + "'pc1', '10.0.0.5/32', 'user', 'dev_x', NULL, 'user:u')",
       "23514", "reservations_check", ""},
      {"hostname with a capital", kControl, kA,
       std::string(kReservation) + "'PC1', '10.0.0.5/32', 'user', NULL, NULL, 'user:u')", "23514",
       "reservations_hostname_check", ""},
      {"IPv6 reservation", kControl, kA,
       std::string(kReservation) + "'pc1', 'fd00:a::5/128', 'user', NULL, NULL, 'user:u')", "23514",
       "reservations_v4_addr_check", ""},
      {"reservation of a /24", kControl, kA,
       std::string(kReservation) + "'pc1', '10.0.0.0/24', 'user', NULL, NULL, 'user:u')", "23514",
       "reservations_v4_addr_check", ""},
      {"second claim of one device", kControl, kA,
       std::string(kReservation) + "'pc1', '10.0.0.5/32', 'user', 'dev_x', now(), 'user:u');" +
           kReservation + "'pc2', '10.0.0.6/32', 'user', 'dev_x', now(), 'user:u')",
       "23505", "reservations_claimed_by", ""},

      // The predecessor bridge.
      {"second predecessor entity of one device", kControl, kA,
       "INSERT INTO v0_devices (org_id, v4_addr, device_id, disposition, row) VALUES "
       "('org_a', '10.0.0.1', 'dev_1', 'device', '{}'), ('org_a', '10.0.0.2', 'dev_1', 'device', "
       "'{}')",
       "23505", "v0_devices_device", ""},
      {"predecessor entities without a device", kControl, kA,
       "INSERT INTO v0_devices (org_id, v4_addr, disposition, row) VALUES "
       "('org_a', '10.0.0.1', 'skipped', '{}'), ('org_a', '10.0.0.2', 'lease', '{}')",
       "", "", ""},
      {"edge plan on another org's site", kControl, kA,
       "INSERT INTO edge_plan (org_id, name, kind, v4_addr, site_id, v0_row) VALUES ('org_a', "
       "'gw', 'gateway', '10.0.0.1', 'sit_b1', '{}')",
       "23503", "edge_plan_site_fkey", ""},
      {"bridge identity with a 31-byte key", kControl, kNone,
       "INSERT INTO bridge_identities (kid, name, pub) VALUES ('k' || repeat('z', 26), 'bridge', "
       "decode(repeat('00', 31), 'hex'))",
       "23514", "bridge_identities_pub_check", ""},
      {"control writes no feed row", kControl, kA,
       "INSERT INTO v0_feed (org_id, seq, kind, op, row) VALUES ('org_a', 1, 'sites', 'insert', "
       "'{}')",
       "42501", "", ""},

      // Catalog profiles.
      {"org profile beside the shipped one", kControl, kA,
       "INSERT INTO profiles (org_id, name, ports) VALUES ('org_a', 'ssh', '[2222]')", "", "", ""},
      {"second org profile of one name", kControl, kA,
       "INSERT INTO profiles (org_id, name, ports) VALUES ('org_a', 'ssh', '[2222]'), ('org_a', "
       "'ssh', '[22]')",
       "23505", "profiles_name", ""},
      {"catalog profile written from an org", kControl, kA,
       "INSERT INTO profiles (org_id, name, ports) VALUES (NULL, 'ftp', '[21]')", "42501", "", ""},
  };
  // The cases do not build on one another, so their order is free and ids may be reused. "deleting
  // an unused site" succeeds in removing sit_a1, for instance, yet the NAT mapping rows after it
  // still find that site.
  for (const Case& c : cases) ExpectCase(c, Try(c.role, c.scope, c.sql));
}

// Follows the per-org change log v0_feed, which is filled when rows change and not by the writer:
// the control role has no right to insert there. The org first needs a v0_orgs row in state
// 'bridged'. The test then checks what is fed, how it is numbered, and which orgs are left out.
TEST_F(SchemaNetTest, ChangesFeedTheBridgedPredecessor) {
  ASSERT_TRUE(
      Commit(kSuper, kNone,
             "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, "
             "policy, catalogs, state) "
             "VALUES ('org_a', 'alpha', 'x', now(), 'pre-1', '{}', '{}', '{}', 'bridged')"));
  // Renders the whole feed as one line, such as "1 sites insert -; 2 sites delete -". The last
  // word is the status in the old row, or '-' when there is no old row or it has no status. Over
  // an empty feed string_agg gives SQL NULL, which Value hands back as the text "NULL".
  const std::string feed =
      "SELECT string_agg(seq || ' ' || kind || ' ' || op || ' ' || coalesce(old->>'status', '-'), "
      "'; ' "
      "ORDER BY seq) FROM v0_feed";
  // The insert and the read share one transaction, so the feed row is visible although it is never
  // committed. Its number is given up with it: the checks below start from 1 again, which an
  // ordinary sequence would not do, because sequence values survive a rollback.
  EXPECT_EQ(Value(kControl, kA,
                  "INSERT INTO sites (org_id, id, slug) VALUES ('org_a', 'sit_a2', 'lab')", feed),
            "1 sites insert -");
  // A device change is not fed for its name alone. The next check changes the status instead and
  // gets a row, so the two together show that the column decides.
  EXPECT_EQ(Value(kControl, kA, "UPDATE devices SET name = 'renamed'", feed), "NULL");
  // The UPDATE has no WHERE clause, yet one feed row comes out: row security limits it to org_a,
  // which has a single seeded device. "active" is the status before the change, taken from the old
  // row.
  EXPECT_EQ(Value(kControl, kA, "UPDATE devices SET status = 'suspended'", feed),
            "1 devices update active");

  // Two transactions get consecutive numbers in commit order.
  ASSERT_TRUE(Commit(kControl, kA,
                     "INSERT INTO sites (org_id, id, slug) VALUES ('org_a', 'sit_a2', 'lab')"));
  // Has to be a separate Commit from the insert: the point is that the second transaction carries
  // on from the number the first one left, with no gap.
  ASSERT_TRUE(Commit(kControl, kA, "DELETE FROM sites WHERE id = 'sit_a2'"));
  // These two rows are now stored, so the checks below compare with a count of 2: a 2 there means
  // that the new change added nothing.
  EXPECT_EQ(Value(kControl, kA, feed), "1 sites insert -; 2 sites delete -");
  // The last number given out is kept on the org's v0_orgs row. A counter in an ordinary row is
  // rolled back with its transaction, which is what keeps the numbering free of gaps.
  EXPECT_EQ(Value(kControl, kA, "SELECT feed_seq::text FROM v0_orgs"), "2");

  // Neither a shadowed org nor one with write-back off is fed; nor another org.
  EXPECT_EQ(Value(kControl, kA,
                  "UPDATE v0_orgs SET state = 'shadow'; INSERT INTO sites (org_id, id, slug) "
                  "VALUES ('org_a', 'sit_a3', 'x')",
                  "SELECT count(*)::text FROM v0_feed"),
            "2");
  // The org is still 'bridged' here, because the switch to 'shadow' in the previous check was not
  // kept. The writeback flag alone therefore stops the feed, independently of the state.
  EXPECT_EQ(Value(kControl, kA,
                  "UPDATE v0_orgs SET writeback = false; INSERT INTO sites (org_id, id, slug) "
                  "VALUES ('org_a', 'sit_a3', 'x')",
                  "SELECT count(*)::text FROM v0_feed"),
            "2");
  // org_b has no v0_orgs row at all. The count is 0 and not 2 because it is read in org_b's scope,
  // where the two rows stored for org_a are invisible.
  EXPECT_EQ(
      Value(kControl, kB, "INSERT INTO sites (org_id, id, slug) VALUES ('org_b', 'sit_b2', 'x')",
            "SELECT count(*)::text FROM v0_feed"),
      "0");
}

// Deletes two kinds of parent, a device and a join code, and expects the rows that hang on them to
// go without being named. The statement would be refused if a reference blocked it, and the counts
// would stay above 0 if a dependent row were left behind.
TEST_F(SchemaNetTest, DeletesCascadeToDependentRows) {
  // Creates one row in each of five dependent tables: a TLS bundle, a TLS request and a site relay
  // for the seeded device, and a ring and a reservation rule for a new join code. The code is
  // inserted before the two rows that carry its hash. All of it is written by the control role in
  // org_a's scope, so it passes row security as well.
  ASSERT_TRUE(Commit(kControl, kA,
                     "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, "
                     "label, spki_sha256) "
                     "VALUES ('org_a', 'f1', 'pem', now(), 'alpha.example', " +
                         std::string(kDevA) +
                         ", 'www', repeat('a', 64));"
                         "INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256) "
                         "VALUES ('org_a', " +
                         kDevA +
                         ", 'alpha.example', '\\x01', repeat('a', 64));"
                         "INSERT INTO site_relays (id, org_id, device_id, public_addr) "
                         "VALUES ('srl_' || repeat('S', 26), 'org_a', " +
                         kDevA +
                         ", '192.0.2.1:4242');"
                         "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at) "
                         "VALUES (decode(repeat('ab', 32), 'hex'), 'org_a', 'fleet', 'user:u', 5, "
                         "now() + interval '1 day');"
                         "INSERT INTO join_code_rings (hash, org_id, ring) VALUES "
                         "(decode(repeat('ab', 32), 'hex'), 'org_a', 'early');"
                         "INSERT INTO join_code_reservations (hash, org_id, on_miss) "
                         "VALUES (decode(repeat('ab', 32), 'hex'), 'org_a', 'refuse')"));
  // Joins five counts without a separator, one digit per table in the order bundles, requests,
  // site relays, rings, reservation rules. "11101" would point at the rings. This reads
  // unambiguously as long as no table holds more than nine visible rows.
  const std::string counts =
      "SELECT concat((SELECT count(*) FROM tls_bundles), (SELECT count(*) FROM tls_csrs), (SELECT "
      "count(*) FROM site_relays), "
      "(SELECT count(*) FROM join_code_rings), (SELECT count(*) FROM join_code_reservations))";
  // Proves the setup before the delete. Without it, the "00000" below would also be reached if the
  // rows had never been visible.
  EXPECT_EQ(Value(kControl, kA, counts), "11111");
  // Neither DELETE has a WHERE clause; row security confines both to org_a, so org_b's seeded
  // device is not touched. It is committed so that the count below runs against the stored result.
  ASSERT_TRUE(Commit(kControl, kA, "DELETE FROM devices; DELETE FROM join_codes"));
  EXPECT_EQ(Value(kControl, kA, counts), "00000");
}

// Splits the life of a certificate between two roles. The signer inserts certificates and cannot
// change them. The control role can move the state and delete rows, but can neither insert a
// certificate nor alter its content.
TEST_F(SchemaNetTest, ControlMovesOnlyACertificatesState) {
  // Written by kSuper because the control role may not insert into issued_certs. The CA goes in
  // first, in the same transaction, and the certificate starts as 'staged' so that moving it to
  // 'live' is a real change.
  ASSERT_TRUE(Commit(
      kSuper, kNone,
      std::string(kCa) +
          "('ca1', 'org_a', repeat('1', 64), '{fd00:a::/48}', now(), now(), 'p', 'active', 'k1');" +
          kCert +
          "repeat('c', 64), 'org_a', 'ca1', 'endpoint', '\\x01', '{fd00:a::10/48}', now(), now(), "
          "'p', 'staged', 'p')"));
  // The first case sets updated_at along with state because those are the two columns the control
  // role's UPDATE grant names; one column more in the statement would refuse the whole of it. The
  // signer's insert names ca1 and a fingerprint of its own, 64 times 'd', so it does not collide
  // with the stored certificate.
  const Case cases[] = {
      {"state", kControl, kA, "UPDATE issued_certs SET state = 'live', updated_at = now()", "", "",
       ""},
      {"pem", kControl, kA, "UPDATE issued_certs SET pem = 'other'", "42501", "",
       "permission denied for table issued_certs"},
      {"compaction", kControl, kA, "DELETE FROM issued_certs", "", "", ""},
      {"signer issues", kSigner, kA,
       std::string(kCert) + "repeat('d', 64), 'org_a', 'ca1', 'probe', '\\x01', '{fd00:a::11/48}', "
                            "now(), now(), 'probe', 'live', 'p')",
       "", "", ""},
      {"signer moves no state", kSigner, kA, "UPDATE issued_certs SET state = 'live'", "42501", "",
       ""},
  };
  // The case that deletes the certificates leaves no mark on those after it, because each Try
  // starts again from the committed CA and its one staged certificate.
  for (const Case& c : cases) ExpectCase(c, Try(c.role, c.scope, c.sql));
}

// The org-scoped tables of this schema.
const char* const kOrgTables[] = {
    "org_settings",
    "trust_docs",
    "generations",
    "doc_gens",
    "prefixes",
    "sites",
    "devices",
    "join_codes",
    "addr_leases",
    "events",
    "nat_mappings",
    "nat_allocations",
    "egress_rows",
    "firewall_rules",
    "net_zones",
    "node_windows",
    "edge_ports",
    "edge_placements",
    "site_relays",
    "devices_archive",
    "issued_certs_archive",
    "rings",
    "release_targets",
    "reap_plans",
    "org_deletions",
    "groups",
    "join_code_rings",
    "device_drift",
    "release_failures",
    "release_overrides",
    "release_suppressions",
    "names",
    "zones",
    "tls_bundles",
    "tls_csrs",
    "cas",
    "issued_certs",
    "blocklist",
    "reservations",
    "join_code_reservations",
    "v0_orgs",
    "v0_devices",
    "v0_ledger",
    "v0_blocklist_raw",
    "edge_plan",
    "v0_import_reports",
    "v0_shadow_log",
    "v0_feed",
    "v0_trust_prepared",
    "bridge_tech_mints",
};

// Checks isolation in two ways. The catalog must show the policy on each table of kOrgTables, and
// then real rows of both orgs are read from each side. The catalog part covers tables that hold no
// rows in this test; the data part shows that the policies do what their name promises.
TEST_F(SchemaNetTest, RowSecurityScopesEachOrg) {
  // Every org table is under forced row security with an org_scope policy,
  // so the owner is bound too.
  for (const char* t : kOrgTables) {
    // The query yields one boolean as text, so any of the three conditions failing gives "false"
    // with the table's name in the message. The cast to regclass raises an error for a name that
    // is no table, so a misspelt entry in kOrgTables cannot pass unnoticed.
    EXPECT_EQ(
        Value(kSuper, kNone,
              std::string("SELECT (relrowsecurity AND relforcerowsecurity AND EXISTS (SELECT 1 "
                          "FROM pg_policies p "
                          "WHERE p.tablename = c.relname AND p.policyname = 'org_scope'))::text "
                          "FROM pg_class c WHERE c.oid = '") +
                  t + "'::regclass"),
        "true")
        << t;
  }

  // Rows of both orgs in a spread of tables.
  const std::string both = R"sql(
    INSERT INTO org_settings (org_id, key, value) SELECT o, 'k', '1' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO names (org_id, label, target, state) SELECT o, 'www', 'aaaa:fd00::1', 'internal' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO zones (org_id, zone, acme_account) SELECT o, o || '.example', 'secret' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, colour)
      SELECT o, 'user', false, true, false, 'zone.user' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO groups (org_id, name, created_by) SELECT o, 'ops', 'user:u' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO reservations (org_id, hostname, v4_addr, zone, created_by)
      SELECT o, 'pc1', '10.0.0.5/32', 'user', 'user:u' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, catalogs)
      SELECT o, o, 'x', now(), 'pre-1', '{}', '{}', '{}' FROM unnest(ARRAY['org_a', 'org_b']) o;
    INSERT INTO release_suppressions (org_id, component, ring, version)
      SELECT o, 'agent', 'main', '1.0.0' FROM unnest(ARRAY['org_a', 'org_b']) o;
  )sql";
  // Each statement writes a row for both orgs at once. The control role could not do this in any
  // single scope, since the policy would refuse the other org's half.
  ASSERT_TRUE(Commit(kSuper, kNone, both));

  // In org_a's transaction the control role sees org_a's rows and none of
  // org_b's in every org table holding both; outside any scope it sees none.
  std::vector<std::string> tables = {"orgs"};
  // orgs was added by hand because it is not in kOrgTables: it holds the org itself, so its key
  // column is id and not org_id.
  for (const char* t : kOrgTables) tables.push_back(t);
  int covered = 0;
  for (const std::string& t : tables) {
    // The one difference between orgs and the other tables that the loop has to know. Everything
    // after this line treats them alike.
    const std::string org = t == "orgs" ? "id" : "org_id";
    const std::string count_b = "SELECT count(*)::text FROM " + t + " WHERE " + org + " = 'org_b'";
    // kSuper reads past the policies here to learn whether org_b really has a row. In a table
    // without one, a count of 0 from org_a's scope would prove nothing, so the table is skipped
    // and not counted as covered.
    if (Value(kSuper, kNone, count_b) == "0") continue;
    ++covered;
    EXPECT_EQ(Value(kControl, kA, count_b), "0") << t;
    // Guards against a policy that hides too much: a table closed to everybody would pass the zero
    // checks around it. The comparison is "more than none" because the number of rows per org
    // differs from table to table.
    EXPECT_EQ(Value(kControl, kA, "SELECT (count(*) > 0)::text FROM " + t), "true") << t;
    EXPECT_EQ(Value(kControl, kB, "SELECT (count(*) > 0)::text FROM " + t), "true") << t;
    EXPECT_EQ(Value(kControl, kNone, "SELECT count(*)::text FROM " + t), "0") << t;
    // The instance scope opens edge_placements and edge_ports, but neither holds a row of org_b in
    // this test, so both are skipped above. If the setup gained such rows, this expectation would
    // no longer hold for those two tables.
    EXPECT_EQ(Value(kControl, Instance("on"), "SELECT count(*)::text FROM " + t), "0") << t;
  }
  // Keeps the loop from passing by skipping. The seed gives org_b rows in 5 of these tables (orgs,
  // generations, sites, devices, nat_allocations) and the setup above in 8 more, so at least 13
  // are reached. Removing rows from either may need this floor lowered.
  EXPECT_GE(covered, 12);

  // Writing another org's row fails the policy's check.
  Status st =
      Try(kControl, kA, "INSERT INTO sites (org_id, id, slug) VALUES ('org_b', 'sit_b2', 'x')");
  // Stops the test on an unexpected success, since the lines below read the error, which a
  // successful Status does not have.
  ASSERT_FALSE(st);
  // The error is checked to be a PgError before its sqlstate is read through the pointer. A
  // failure of another kind would otherwise end in a null dereference instead of a message.
  ASSERT_NE(As<PgError>(st.error()), nullptr);
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "42501");
  // Unlike the insert above, this raises no error. An UPDATE does not match rows the policy hides,
  // so it succeeds with nothing changed, and the check has to count rows instead of looking for a
  // SQLSTATE.
  EXPECT_EQ(Value(kControl, kA, "UPDATE devices SET name = 'x' WHERE org_id = 'org_b'",
                  "SELECT count(*)::text FROM devices WHERE name = 'x'"),
            "0");
  // An empty setting is no org either.
  EXPECT_EQ(Value(kControl, None(), "SELECT set_config('app.org_id', '', true)",
                  "SELECT count(*)::text FROM devices"),
            "0");

  // The shipped catalog is readable inside any org, never outside one, and
  // never writable.
  EXPECT_EQ(Value(kControl, kA,
                  "INSERT INTO profiles (org_id, name, ports) VALUES ('org_a', 'ssh', '[2222]')",
                  "SELECT count(*)::text FROM profiles"),
            "9");
  // The 8 shipped profiles and nothing more. In org_a the count above is 9, the same 8 plus the
  // org's own 'ssh': an org's profile stands beside the shipped one of that name and does not
  // replace it.
  EXPECT_EQ(Value(kControl, kB, "SELECT count(*)::text FROM profiles"), "8");
  EXPECT_EQ(Value(kControl, kNone, "SELECT count(*)::text FROM profiles"), "0");
  // RETURNING feeds the number of changed rows to the count. The control role does hold UPDATE on
  // this table, so the statement is allowed; the policy just leaves it no shipped row to change.
  // That is why 0 is expected here, where inserting a shipped profile fails with 42501.
  EXPECT_EQ(Value(kControl, kA,
                  "WITH u AS (UPDATE profiles SET ports = '[1]' WHERE org_id IS NULL RETURNING 1) "
                  "SELECT count(*)::text FROM u"),
            "0");
  EXPECT_EQ(Value(kControl, kA,
                  "WITH d AS (DELETE FROM profiles WHERE org_id IS NULL RETURNING 1) SELECT "
                  "count(*)::text FROM d"),
            "0");
}

// A placement concerns two orgs, the one it belongs to and the one that runs its host, so its
// visibility goes beyond the plain org rule. The test puts a relay of org_b on a host of org_a and
// reads it from the instance scope, the host's org and an org with no part in it.
TEST_F(SchemaNetTest, PlacementsReadableByInstanceAndHostOperator) {
  // org_a runs the edge host; org_b's relay is placed on it.
  ASSERT_TRUE(Commit(kSuper, kNone,
                     std::string(kHostRow) +
                         "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('dev_' || "
                         "repeat('H', 26), 5000, 'org_b', 'relay');"
                         "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, "
                         "v6_addr, image) VALUES "
                         "('plc_' || repeat('P', 26), 'org_b', 'dev_' || repeat('H', 26), 'relay', "
                         "'r1', 5000, 'fd00:b::99', 'img')"));
  EXPECT_EQ(Value(kControl, kInstance, "SELECT count(*)::text FROM edge_placements"), "1");
  // The instance scope sees ports as well as placements. The host's org sees the placement but not
  // the port row, as the checks in org_a's scope show, so the two tables do not share one rule.
  EXPECT_EQ(Value(kControl, kInstance, "SELECT count(*)::text FROM edge_ports"), "1");
  EXPECT_EQ(Value(kControl, Instance("true"), "SELECT count(*)::text FROM edge_placements"), "0");
  // org_a does not own the placement; it sees it because the placement's host_id is a device of
  // org_a. The same query in kGone's scope, an org with neither role, gives 0.
  EXPECT_EQ(Value(kControl, kA, "SELECT count(*)::text FROM edge_placements"), "1");
  EXPECT_EQ(Value(kControl, kA, "SELECT count(*)::text FROM edge_ports"), "0");
  EXPECT_EQ(Value(kControl, kGone, "SELECT count(*)::text FROM edge_placements"), "0");
  // Readable is not writable.
  EXPECT_EQ(Value(kControl, kInstance, "UPDATE edge_placements SET image = 'x'",
                  "SELECT count(*)::text FROM edge_placements WHERE image = 'x'"),
            "0");
  // org_a can read this placement, so the 0 comes from the update having matched nothing and not
  // from the final count being unable to see the row.
  EXPECT_EQ(Value(kControl, kA, "UPDATE edge_placements SET image = 'x'",
                  "SELECT count(*)::text FROM edge_placements WHERE image = 'x'"),
            "0");
  // An insert has no hidden row to pass over: the new row itself fails the policy, and the
  // statement ends in an error where the updates above quietly changed nothing. Port 5001 is used
  // because 5000 on this host is already taken, so a unique violation cannot get in the way.
  Status st = Try(kControl, kInstance,
                  "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('dev_' || repeat('H', "
                  "26), 5001, 'org_b', 'relay')");
  ASSERT_FALSE(st);
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "42501");
}

// The purge role may delete the remains of an org, so each step is tried in a live org as well as
// in the deleted one. Plain table access is limited by row policies, and the purge functions make
// their own check and name the org in their refusal.
TEST_F(SchemaNetTest, PurgeRoleReachesOnlyDeletedOrgs) {
  // Each group holds something to purge and something to spare. One idempotency key names org_gone
  // and one org_a. org_gone has two deletions with different zones, started two days and one day
  // ago. Gail has left, while Hal, of the same org, has not.
  ASSERT_TRUE(Commit(
      kSuper, kNone,
      "INSERT INTO admin_idempotency (key, noun, verb, result) VALUES "
      "('user:u|org_gone|h|c', 'org', 'delete', '{}'), ('user:u|org_a|h|c', 'org', 'delete', '{}');"
      "INSERT INTO org_deletions (id, org_id, class, zone, started_by, prev_status, state, "
      "purge_after, started_at) VALUES "
      "('odl_1', 'org_gone', 'owner', 'old.example', 'user:u', 'active', 'deleted', now(), now() - "
      "interval '2 days'),"
      "('odl_2', 'org_gone', 'owner', 'gone.example', 'user:u', 'active', 'deleted', now(), now() "
      "- interval '1 day');"
      "INSERT INTO dns_writes (zone, caller, action) VALUES ('gone.example', 'k', 'ds'), "
      "('gone.example', 'k', 'ds'),"
      "('old.example', 'k', 'ds'), ('alpha.example', 'k', 'ds');"
      "INSERT INTO users (id, display_name, email, ident, home_org, removed_at) VALUES "
      "('usr_g', 'Gail', 'g@example.com', 'gail', 'org_gone', now()),"
      "('usr_h', 'Hal', NULL, 'hal', 'org_gone', NULL)"));

  // Without a scope it lists the deleted orgs and nothing else.
  EXPECT_EQ(Value(kPurge, kNone, "SELECT string_agg(id, ',') FROM orgs"), "org_gone");
  // Listing deleted orgs needs no scope, but touching their rows does. A purge run can therefore
  // find its work without a scope and then has to enter each org in turn.
  EXPECT_EQ(Value(kPurge, kNone, "SELECT count(*)::text FROM nat_allocations"), "0");
  // Scoped to a live org it reads and deletes nothing.
  EXPECT_EQ(Value(kPurge, kA, "SELECT count(*)::text FROM nat_allocations"), "0");
  // The DELETE is permitted and matches no row, so a purge aimed at a live org by mistake removes
  // nothing and reports no error; the count is the one sign of it.
  EXPECT_EQ(
      Value(kPurge, kA,
            "WITH d AS (DELETE FROM nat_allocations RETURNING 1) SELECT count(*)::text FROM d"),
      "0");
  // Scoped to the deleted org it deletes its rows, and their prefixes burn.
  EXPECT_EQ(
      Value(kPurge, kGone,
            "WITH d AS (DELETE FROM nat_allocations RETURNING 1) SELECT count(*)::text FROM d"),
      "1");
  // Repeats the delete counted just above, this time to keep it. The burnt prefix is read in
  // another transaction and would be missing without a commit.
  ASSERT_TRUE(Commit(kPurge, kGone, "DELETE FROM nat_allocations"));
  EXPECT_EQ(Value(kSuper, kNone, "SELECT string_agg(prefix::text, ',') FROM nat_prefixes_burnt"),
            "2001:db8:c::/64");
  // Only the columns it is given.
  Status st = Try(kPurge, kGone, "SELECT display_name FROM orgs");
  ASSERT_FALSE(st);
  // The role's grant on orgs covers id and status, so naming display_name is refused before row
  // policies come into play, even in the scope of the deleted org.
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "42501");

  // Each function refuses an org that it does not find deleted in the current scope. The fourth
  // case shows the consequence: org_gone is deleted, but asked for from org_a's scope the answer
  // is still "org org_gone is not deleted". The last case is stopped earlier, by the missing right
  // to execute the function, hence 42501 and not P0001.
  const Case refusals[] = {
      {"idempotency of a live org", kPurge, kA, "SELECT purge_admin_idempotency('org_a')", "P0001",
       "", "org org_a is not deleted"},
      {"dns writes of a live org", kPurge, kA, "SELECT purge_dns_writes('org_a')", "P0001", "",
       "org org_a is not deleted"},
      {"people of a live org", kPurge, kA, "SELECT purge_scrub_people('org_a')", "P0001", "",
       "org org_a is not deleted"},
      {"deleted org seen only in its scope", kPurge, kA,
       "SELECT purge_admin_idempotency('org_gone')", "P0001", "", "org org_gone is not deleted"},
      {"control may not purge", kControl, kGone, "SELECT purge_admin_idempotency('org_gone')",
       "42501", "", ""},
  };
  // Run before any purge function has succeeded, so the refusals are tested while there is still
  // something to purge.
  for (const Case& c : refusals) ExpectCase(c, Try(c.role, c.scope, c.sql));

  // Two keys are stored and one is removed: 'user:u|org_gone|h|c' names the org in its second
  // part, the other names org_a.
  EXPECT_EQ(Value(kPurge, kGone, "SELECT purge_admin_idempotency('org_gone')::text"), "1");
  // The writes carry a zone and no org, so the zone has to come from the org's deletion records.
  // The result is the two writes of gone.example, the zone of the deletion started last. The one
  // write of old.example, from the earlier deletion, is not counted; with it the answer would be
  // 3.
  EXPECT_EQ(Value(kPurge, kGone, "SELECT purge_dns_writes('org_gone')::text"), "2");
  ASSERT_TRUE(Commit(kPurge, kGone, "SELECT purge_scrub_people('org_gone')"));
  // Gail's row stays, so references to usr_g keep working, but her name and email are gone and her
  // ident becomes 'removed:' plus the id, which differs from one person to the next. Hal has no
  // removed_at and keeps his name and ident, although his home org is deleted.
  EXPECT_EQ(Value(kSuper, kNone,
                  "SELECT string_agg(id || '=' || display_name || '/' || ident || '/' || "
                  "coalesce(email, '-'), ' ' ORDER BY id) FROM users"),
            "usr_g=removed person/removed:usr_g/- usr_h=Hal/hal/-");
  // People already scrubbed are not counted again, so the purge can be repeated after an
  // interrupted run.
  EXPECT_EQ(Value(kPurge, kGone, "SELECT purge_scrub_people('org_gone')::text"), "0");
}

// Checks retention_trim with ages on both sides of each limit, then that it can be called from any
// scope, that a second run is harmless, and that the control role cannot call it.
TEST_F(SchemaNetTest, RetentionTrimKeepsWhatIsYoung) {
  // Of this setup a trim of org_a takes r1 (a probe entry, 31 days), r3 (366 days), certificate 1
  // (expired 366 days ago), certificate 3 (a probe, expired yesterday) and dev_1. r2 at 29 days,
  // r4 and certificate 2 at 300 days and dev_2 at 10 days are young enough to stay. r5 is 400 days
  // old but belongs to org_b.
  ASSERT_TRUE(Commit(kSuper, kNone, R"sql(
    INSERT INTO signer_audit (org_id, ts, op, key_ref, purpose, subject, request_id) VALUES
      ('org_a', now() - interval '31 days', 'IssueProbeCert', '', 'cert', 's', 'r1'),
      ('org_a', now() - interval '29 days', 'IssueProbeCert.refused', '', 'cert', 's', 'r2'),
      ('org_a', now() - interval '366 days', 'IssueCert', 'k', 'cert', 's', 'r3'),
      ('org_a', now() - interval '300 days', 'IssueCert', 'k', 'cert', 's', 'r4'),
      ('org_b', now() - interval '400 days', 'IssueCert', 'k', 'cert', 's', 'r5');
    INSERT INTO issued_certs_archive (fp, org_id, ca_id, subject_kind, host_pub, networks, not_before, not_after,
                                      issuance_path, state, pem)
    SELECT repeat(n::text, 64), 'org_a', 'ca', kind, '\x01', '{}', now() - interval '2 years', now() - age, 'p', 'expired', 'p'
      FROM (VALUES (1, 'endpoint', interval '366 days'), (2, 'endpoint', interval '300 days'),
                   (3, 'probe', interval '1 day')) v(n, kind, age);
    INSERT INTO devices_archive (id, org_id, row, reason, archived_at) VALUES
      ('dev_1', 'org_a', '{}', 'admin', now() - interval '366 days'), ('dev_2', 'org_a', '{}', 'admin', now() - interval '10 days');
  )sql"));
  // Called from org_b's scope for org_a: the function has to work in the org it is given and then
  // put the caller's setting back, so "org_b" must still be there afterwards. The counts are
  // compared as a JSON value inside SQL, so the order of the keys in the literal does not matter,
  // unlike in the text comparison that follows.
  EXPECT_EQ(
      Value(kPurge, kB,
            "SELECT (retention_trim('org_a') = '{\"signer_audit_probe\": 1, "
            "\"issued_certs_archive_probe\": 1, "
            "\"issued_certs_archive\": 1, \"signer_audit\": 1, \"devices_archive\": 1}')::text "
            "|| ' ' || current_setting('app.org_id')"),
      "true org_b");
  // The caller's unset scope comes back empty.
  EXPECT_EQ(
      Value(
          kPurge, kNone,
          "SELECT r::text || ' [' || coalesce(current_setting('app.org_id', true), 'unset') || ']' "
          "FROM (SELECT retention_trim('org_a') AS r OFFSET 0) x"),
      "{\"signer_audit\": 1, \"devices_archive\": 1, \"signer_audit_probe\": 1, "
      "\"issued_certs_archive\": 1, "
      "\"issued_certs_archive_probe\": 1} []");
  // The two calls above left the rows in place, so this one finds the full set again and is the
  // run whose result is kept.
  ASSERT_TRUE(Commit(kPurge, kNone, "SELECT retention_trim('org_a')"));
  // What is left after the committed run: audit entries r2, r4 and r5, certificate 2 and dev_2.
  // The first digit identifies a certificate because each fingerprint is its number repeated 64
  // times. r5 shows that age alone is not enough: the trim stays within the org it was called for.
  EXPECT_EQ(
      Value(kSuper, kNone,
            "SELECT (SELECT string_agg(request_id, ',' ORDER BY request_id) FROM signer_audit) || "
            "' ' ||"
            "(SELECT string_agg(left(fp, 1), ',' ORDER BY fp) FROM issued_certs_archive) || ' ' ||"
            "(SELECT string_agg(id, ',') FROM devices_archive)"),
      "r2,r4,r5 2 dev_2");
  // A second run finds nothing, and still answers every key.
  EXPECT_EQ(Value(kPurge, kNone, "SELECT retention_trim('org_a')::text"),
            "{\"signer_audit\": 0, \"devices_archive\": 0, \"signer_audit_probe\": 0, "
            "\"issued_certs_archive\": 0, "
            "\"issued_certs_archive_probe\": 0}");
  // Refused for want of the right to execute the function, not by a row policy. org_a's scope is
  // set, so a missing scope cannot be the cause.
  Status st = Try(kControl, kA, "SELECT retention_trim('org_a')");
  ASSERT_FALSE(st);
  EXPECT_EQ(As<PgError>(st.error())->sqlstate, "42501");
}

// Gives an org with free-form zone names one of each kind, runs the backfill once, and reads every
// place it rewrites: zones, devices, join codes, NAT mappings, firewall rules, settings and
// profiles.
TEST_F(SchemaNetTest, ZoneBackfillOfAnOrg) {
  // Each device stands for one path. The phone is on 'default' with a profile, the tablet on
  // 'default' without one. 'Lab Net!' is a name that needs cleaning and '42' one that cannot be
  // turned into a name. The relay's '7' has to be left alone. The join code's '99' is a second
  // number, to show that codes are rewritten as well. The devices use the seed's spare keys 'c' to
  // 'g'.
  ASSERT_TRUE(Commit(kSuper, kNone, R"sql(
    INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_groups, source) VALUES
      ('org_a', 'default-icmp', 'inbound', 'any', 'icmp', '{}', 'admin'),
      ('org_a', 'default-profiles', 'inbound', 'profiles', 'any', '{}', 'admin'),
      ('org_a', 'default-tech', 'inbound', 'any', 'any', '{tech}', 'default-tech-policy');
    INSERT INTO firewall_rules (org_id, id, direction, ports, proto, to_zone, source, created_by) VALUES
      ('org_a', 'web', 'inbound', '443', 'tcp', 'default', 'admin', 'user:u');
    INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub, zone, profiles) VALUES
      ('dev_' || repeat('C', 26), 'org_a', 'k' || repeat('c', 26), 'mobile', 'phone', 'active', 'fd00:a::11', '\x01', 'default', '{ssh}'),
      ('dev_' || repeat('D', 26), 'org_a', 'k' || repeat('d', 26), 'mobile', 'tab', 'active', 'fd00:a::12', '\x01', 'default', '{}'),
      ('dev_' || repeat('E', 26), 'org_a', 'k' || repeat('e', 26), 'endpoint', 'lab', 'active', 'fd00:a::13', '\x01', 'Lab Net!', '{}'),
      ('dev_' || repeat('F', 26), 'org_a', 'k' || repeat('f', 26), 'endpoint', 'n1', 'active', 'fd00:a::14', '\x01', '42', '{}'),
      ('dev_' || repeat('G', 26), 'org_a', 'k' || repeat('g', 26), 'relay', 'edge', 'active', 'fd00:a::15', '\x01', '7', '{}');
    INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, zone) VALUES
      (decode(repeat('01', 32), 'hex'), 'org_a', 'fleet', 'user:u', 5, now(), '99');
    INSERT INTO nat_mappings (org_id, id, site_id, nat_ip, lan_ip, family, profiles) VALUES
      ('org_a', 'nat1', 'sit_a1', '100.64.0.5', '192.168.1.5', 'v4', '{rdp}');
  )sql"));
  // Run by the control role in org_a's scope, because that role holds the right to execute the
  // function. Its second argument is written out here and left off in the repeat below, which
  // works because it has a default.
  ASSERT_TRUE(Commit(kControl, kA, "SELECT net_zones_backfill('org_a', false)"));

  // Four flags are printed without a gap: takes_profiles, ping, techs_only, shareable.
  // "infra:falsefalsetruefalse" is thus a zone for techs only that answers no ping. Four of the
  // seven zones are standard ones; lab-net comes from 'Lab Net!', and legacy-1 and legacy-2 from
  // '42' and '99'.
  EXPECT_EQ(Value(kControl, kA,
                  "SELECT string_agg(name || ':' || takes_profiles || ping || techs_only || "
                  "shareable || ':' || colour, ' ' ORDER BY name) FROM net_zones"),
            "infra:falsefalsetruefalse:zone.infra "
            "lab-net:truetruefalsefalse:zone.resourceInternal "
            "legacy-1:truetruefalsefalse:zone.resourceInternal "
            "legacy-2:truetruefalsefalse:zone.resourceInternal "
            "resource-external:truetruefalsetrue:zone.resourceExternal "
            "resource-internal:truetruefalsefalse:zone.resourceInternal "
            "user:falsetruefalsefalse:zone.user");
  // Edge devices name no zone of their own: the relay keeps its string.
  EXPECT_EQ(
      Value(kControl, kA, "SELECT string_agg(name || '=' || zone, ' ' ORDER BY name) FROM devices"),
      "edge=7 lab=lab-net laptop=user n1=legacy-1 phone=resource-internal tab=user");
  // The number 2 follows from the device zone '42' having taken legacy-1: devices and join codes
  // share one numbering, so their legacy zones cannot collide.
  EXPECT_EQ(Value(kControl, kA, "SELECT zone FROM join_codes"), "legacy-2");
  // The mapping names no zone in the setup. It ends up in the same zone as the phone, the device
  // that also carries a profile.
  EXPECT_EQ(Value(kControl, kA, "SELECT zone FROM nat_mappings"), "resource-internal");
  // The rule 'web' aimed at 'default', and devices that were there are now in two zones. It is
  // kept as it was and gains a copy for each of them, named after the rule and the zone; the
  // copies have no created_by. The three built-in rules keep their ids and get a new source, such
  // as zone:ping.
  EXPECT_EQ(
      Value(kControl, kA,
            "SELECT string_agg(id || '>' || coalesce(to_zone, '-') || '/' || source || '/' || "
            "coalesce(created_by, '-'), ' ' ORDER BY id) FROM firewall_rules"),
      "default-icmp>-/zone:ping/- default-profiles>-/zone:profiles/- default-tech>-/zone:tech/- "
      "web>default/admin/user:u web.resource-internal>resource-internal/admin/- "
      "web.user>user/admin/-");
  // The values are JSON, so a string keeps its quotes when cast to text. New devices and new
  // mappings get different defaults: 'user' for the one, 'resource-internal' for the other.
  EXPECT_EQ(
      Value(kControl, kA,
            "SELECT string_agg(key || '=' || value::text, ' ' ORDER BY key) FROM org_settings"),
      "default_nat_zone=\"resource-internal\" default_zone=\"user\"");
  // Both names were in use by org_a, ssh on the phone and rdp on the NAT mapping, and each becomes
  // a profile of the org with an empty port list. This happens although the shipped catalog has
  // profiles of the same names.
  EXPECT_EQ(Value(kControl, kA,
                  "SELECT string_agg(name || ports::text, ' ' ORDER BY name) FROM profiles WHERE "
                  "org_id = 'org_a'"),
            "rdp[] ssh[]");

  // A second call changes nothing, the generation included.
  const std::string gen = "SELECT (gen > 1000000000000000)::text || ' ' || gen FROM generations";
  // Taken after the first backfill, so the comparison below is about the second call alone. The
  // text holds the test against 10^15 and the number itself.
  const std::string before = Value(kControl, kA, gen);
  // The first four characters are the boolean: "true" means the first call left the generation
  // above 10^15. The rest of the string varies and is compared only with itself further down.
  EXPECT_EQ(before.substr(0, 4), "true");
  ASSERT_TRUE(Commit(kControl, kA, "SELECT net_zones_backfill('org_a')"));
  // The generation is the sensitive sign of a change: a second call that rewrote rows with equal
  // values would leave the zones looking the same but could still move this number.
  EXPECT_EQ(Value(kControl, kA, gen), before);
  EXPECT_EQ(Value(kControl, kA, "SELECT count(*)::text FROM net_zones"), "7");
}

// The same backfill on an org that has a v0_orgs row, where it follows different rules: a smaller,
// fixed set of zones with none that takes profiles or answers ping.
TEST_F(SchemaNetTest, ZoneBackfillOfAnImportedOrg) {
  // The device gets a profile on purpose. In the other test that sends a device to
  // resource-internal, so the result here shows whether the imported rules are really in use.
  ASSERT_TRUE(Commit(kSuper, kNone, R"sql(
    INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, catalogs)
      VALUES ('org_a', 'alpha', 'x', now(), 'pre-1', '{}', '{}', '{}');
    INSERT INTO firewall_rules (org_id, id, direction, ports, proto, to_zone, source) VALUES
      ('org_a', 'web', 'inbound', '443', 'tcp', 'default', 'admin');
    UPDATE devices SET profiles = '{ssh}' WHERE org_id = 'org_a';
  )sql"));
  // v0_names null: the predecessor row decides.
  ASSERT_TRUE(Commit(kControl, kA, "SELECT net_zones_backfill('org_a')"));
  // Four zones against the seven of the other test, with both flags false in each. 'resource' and
  // 'user-resource' stand where the other org has resource-internal and resource-external.
  EXPECT_EQ(Value(kControl, kA,
                  "SELECT string_agg(name || ':' || takes_profiles || ping, ' ' ORDER BY name) "
                  "FROM net_zones"),
            "infra:falsefalse resource:falsefalse user:falsefalse user-resource:falsefalse");
  // The device carries the ssh profile and still goes to 'user'; the phone of the other test, also
  // with ssh, went to resource-internal. The single value is org_a's laptop, since org_b's device
  // is out of scope.
  EXPECT_EQ(Value(kControl, kA, "SELECT zone FROM devices"), "user");
  // One copy of the rule and not two, because the org's devices now sit in a single zone. The
  // original 'web' is kept here as well.
  EXPECT_EQ(Value(kControl, kA, "SELECT string_agg(id, ' ' ORDER BY id) FROM firewall_rules"),
            "web web.user");
  EXPECT_EQ(
      Value(kControl, kA, "SELECT value::text FROM org_settings WHERE key = 'default_nat_zone'"),
      "\"resource\"");
}

// Every table of this schema with each runtime role's privileges. Tokens:
// S, I, U, D for the whole table; S(a,b) and U(a,b) for those columns only;
// "-" for nothing.
struct TableGrants {
  // Spliced into SQL and passed to the privilege functions as it stands, so it has to be the plain
  // name of an existing table.
  const char* table;
  // This and the next three hold the exact rights expected of one role, in the token form
  // described above; ParsePrivileges reads them. A privilege held on the whole table is written
  // without columns, because the lookup in GrantsOfEveryRole reports columns only where the
  // table-level right is missing.
  const char* control;
  const char* signer;
  const char* ro;
  const char* purge;
};
// A grant that is missing here fails the test just like one that is missing in the database, so a
// migration that changes a grant has to change its row too. A table is checked once it has a row
// in this list. ShipsOnlyTheProfileCatalog walks the same list and expects each table but profiles
// to be empty after the migrations, so a new row has to satisfy both tests.
const TableGrants kGrants[] = {
    {"instance", "S I U D", "S", "S", "-"},
    {"org_handles", "S I U D", "-", "S", "S(org_id)"},
    {"identity_keys", "S I U D", "S", "S", "-"},
    {"registry_statements", "S I U", "S", "S", "-"},
    {"registry_entries", "S I U", "S", "S", "-"},
    {"registry_pins", "S I U D", "S", "S", "-"},
    {"ring_membership", "S I", "-", "S", "-"},
    {"db_backups", "S I", "-", "S", "-"},
    {"nat_prefixes_burnt", "S", "-", "S", "-"},
    {"admin_idempotency", "S I", "-", "S", "-"},
    {"v0_orgs", "S I U D", "S", "S", "-"},
    {"v0_devices", "S I U D", "S", "S", "-"},
    {"v0_ledger", "S I U D", "-", "S", "-"},
    {"v0_blocklist_raw", "S I U D", "S", "S", "-"},
    {"edge_plan", "S I U D", "-", "S", "-"},
    {"v0_import_reports", "S I U D", "-", "S", "-"},
    {"v0_shadow_log", "S I U D", "-", "S", "-"},
    {"v0_feed", "S", "-", "S", "S(org_id) D"},
    {"v0_trust_prepared", "S I U D", "-", "S", "-"},
    {"bridge_identities", "S I U D", "-", "S", "-"},
    {"bridge_tech_mints", "S", "S I", "S", "S(org_id) D"},
    {"profiles", "S I U D", "-", "S", "-"},
    {"nat_mappings", "S I U D", "-", "S", "-"},
    {"nat_allocations", "S I", "S", "S", "S(org_id) D"},
    {"egress_catalog", "S I U D", "S(org_id,name,cidrs)", "S", "-"},
    {"egress_rows", "S I U D", "S(org_id,name,catalog_ref,cidrs,status,anchor_sites)", "S", "-"},
    {"firewall_rules", "S I U D", "-", "S", "-"},
    {"net_zones", "S I U D", "-", "S", "-"},
    {"node_windows", "S I U D", "-", "S", "-"},
    {"edge_ports", "S I U D", "-", "S", "-"},
    {"site_relays", "S I U D", "S(id,org_id,device_id,public_addr)", "S", "-"},
    {"site_node_marks", "S I", "-", "S", "-"},
    {"devices_archive", "S I U D", "-", "S", "-"},
    {"issued_certs_archive", "S I", "-", "S", "S(org_id) D"},
    {"rings", "S I U D", "-", "S", "-"},
    {"release_targets", "S D", "-", "S", "-"},
    {"orgs", "S I U D", "S", "S", "S(id,status)"},
    {"org_settings", "S I U D", "S", "S", "-"},
    {"org_deletions", "S I U", "-", "S",
     "S(id,org_id,zone,state,purged_at,late_purges) U(late_purges)"},
    {"trust_docs", "S I U D", "S", "S", "-"},
    {"generations", "S I U D", "-", "S", "-"},
    {"doc_gens", "S I U D", "-", "S", "-"},
    {"prefixes", "S I U D", "S", "S", "-"},
    {"groups", "S I U D", "-", "S", "-"},
    {"sites", "S I U D", "S", "S", "-"},
    {"devices", "S I U D", "S", "S", "-"},
    {"join_codes", "S I U D", "S", "S", "-"},
    {"join_code_rings", "S I D", "-", "S", "-"},
    {"addr_leases", "S I U D", "S", "S", "-"},
    {"events", "S I U D", "-", "S", "-"},
    {"device_drift", "S I U D", "-", "S", "-"},
    {"release_failures", "S I U D", "-", "S", "-"},
    {"job_runs", "S I U", "-", "S", "-"},
    {"reap_plans", "S I U", "-", "S", "S(org_id) D"},
    {"edge_hosts", "S I U D", "S", "S", "-"},
    {"edge_placements", "S I U D", "S",
     "S(id,org_id,host_id,kind,name,port,v6_addr,v4_addr,image,prev_image,rollout_state,rollout_at,"
     "rollout_baseline,"
     "code_hash,code_expires,device_id,live_since,created_at,updated_at,probe_ok_since,probe_"
     "passes,probe_fails,probe_at,"
     "probe_rtt_ms,probe_err,echo_fails,echo_ok_at,restart_seq,restart_requested_at)",
     "-"},
    {"edge_rollouts", "S I U", "-", "S", "-"},
    {"edge_release_marks", "S I U", "-", "S", "-"},
    {"release_ladder", "S I", "-", "S", "-"},
    {"release_floor", "S I", "-", "S", "-"},
    {"release_halts", "S I U(lifted_by,lifted_at)", "-", "S", "-"},
    {"release_overrides", "S D U(noted_at)", "-", "S", "-"},
    {"release_suppressions", "S I D", "-", "S", "-"},
    {"names", "S I U D", "-", "S", "-"},
    {"zones", "S I U D", "-",
     "S(org_id,zone,delegation_state,dnssec_ds,created_at,updated_at,acme_account_url)", "-"},
    {"tls_bundles", "S I U D", "-", "S", "-"},
    {"tls_csrs", "S I U D", "-", "S", "-"},
    {"dns_records", "S I U D", "-", "S", "-"},
    {"dns_gens", "S I U D", "-", "S", "-"},
    {"dns_writes", "S I", "-", "S", "-"},
    {"dns_delegations", "S I U", "-", "S", "-"},
    {"cas", "S I U D", "S", "S", "-"},
    {"issued_certs", "S D U(state,updated_at)", "S I", "S", "-"},
    {"blocklist", "S I U D", "S", "S", "-"},
    {"reservations", "S I U D", "-", "S", "-"},
    {"join_code_reservations", "S I D", "-", "S", "-"},
};

// Compares the rights actually held in the database with kGrants, for four roles on each table,
// and then looks at what that list cannot express: the backup role, secret columns, PUBLIC,
// sequences and functions.
TEST_F(SchemaNetFreshTest, GrantsOfEveryRole) {
  // One superuser session does all the lookups. The privilege functions take the role as an
  // argument, so there is no need to connect as each role, and the connection is reused for
  // several hundred queries.
  std::unique_ptr<Conn> c = *Conn::Connect(ctx_, db_->UrlFor(kSuper));
  // Builds the Privileges of one role on one table in two steps, whole-table rights first and
  // column rights second. For the control role on issued_certs that gives SELECT and DELETE on the
  // table, and UPDATE on state and updated_at.
  auto held = [&](std::string_view role, const char* table) {
    Privileges p;
    Result<Rows> rows =
        c->Query(ctx_,
                 "SELECT p FROM unnest(ARRAY['SELECT', 'INSERT', 'UPDATE', 'DELETE']) p "
                 "WHERE has_table_privilege($1, $2, p)",
                 Args(std::string(role), std::string(table)));
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return void and cannot be used in
    // a lambda that returns a value. That is also why the loops below test rows again before they
    // read from it.
    EXPECT_TRUE(rows) << ErrText(rows ? Ok() : Fail(rows.error()));
    while (rows && rows->Next()) {
      std::string priv;
      EXPECT_TRUE(rows->Scan(&priv));
      p.table.insert(priv);
    }
    // has_column_privilege also answers true when the whole table is granted, so those rights are
    // filtered out; without that, a plain "S" would come back as a list of every column. DELETE is
    // absent because PostgreSQL has no column form of it. Dropped and system columns are skipped.
    rows = c->Query(
        ctx_,
        "SELECT p, a.attname::text FROM pg_attribute a, unnest(ARRAY['SELECT', 'INSERT', "
        "'UPDATE']) p "
        "WHERE a.attrelid = $2::regclass AND a.attnum > 0 AND NOT a.attisdropped "
        "AND has_column_privilege($1, $2, a.attname, p) AND NOT has_table_privilege($1, $2, p)",
        Args(std::string(role), std::string(table)));
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      std::string priv, col;
      EXPECT_TRUE(rows->Scan(&priv, &col));
      // The map entry appears with the first column found, so a privilege with no column grants
      // has no entry at all.
      p.columns[priv].insert(col);
    }
    return p;
  };
  for (const TableGrants& g : kGrants) {
    // Pairs each role with its own field of TableGrants. Swapping two entries here would compare
    // one role's rights with another's expectation.
    const std::pair<std::string_view, const char*> roles[] = {
        {kControl, g.control}, {kSigner, g.signer}, {kRo, g.ro}, {kPurge, g.purge}};
    for (const auto& [role, spec] : roles) {
      // Both sides go through ShowPrivileges, so they are compared in one text form, and a failure
      // prints the two sets of rights side by side with the table and the role.
      EXPECT_EQ(ShowPrivileges(held(role, g.table)), ShowPrivileges(ParsePrivileges(spec)))
          << g.table << " for " << role;
    }
    // The backup role reads every table, also those made after the first
    // migration without a grant naming them.
    EXPECT_EQ(ShowPrivileges(held("korvel_backup", g.table)), "SELECT ") << g.table;
  }

  // The read-only role never reads a secret: the org's ACME account key and
  // an unredeemed placement code in clear.
  const Case secrets[] = {
      {"ACME account key", kRo, kNone, "SELECT acme_account FROM zones", "42501", "",
       "permission denied for table zones"},
      {"zone without its key", kRo, kNone, "SELECT zone, acme_account_url FROM zones", "", "", ""},
      {"placement code", kRo, kNone, "SELECT code FROM edge_placements", "42501", "", ""},
  };
  // PostgreSQL checks column rights before it reads a row, so these cases give their answer on the
  // empty tables of this fixture. The middle case shows that the refusal is about the one column
  // and not the table.
  for (const Case& s : secrets) ExpectCase(s, Try(s.role, s.scope, s.sql));
  // Nothing on any table or column is granted to PUBLIC.
  EXPECT_EQ(Value(kSuper, kNone,
                  "SELECT ((SELECT count(*) FROM pg_class c, aclexplode(c.relacl) a "
                  "WHERE c.relnamespace = 'public'::regnamespace AND a.grantee = 0) + "
                  "(SELECT count(*) FROM pg_attribute t JOIN pg_class c ON c.oid = t.attrelid, "
                  "aclexplode(t.attacl) a "
                  "WHERE c.relnamespace = 'public'::regnamespace AND a.grantee = 0))::text"),
            "0");

  // Sequences: control uses every one of these tables' id sequences, the
  // signer those of the tables it writes, the backup role reads them all.
  EXPECT_EQ(
      Value(
          kSuper, kNone,
          "SELECT string_agg(s || ':' || has_sequence_privilege('korvel_control', s, 'USAGE') || "
          "',' || "
          "has_sequence_privilege('korvel_signer', s, 'USAGE'), ' ' ORDER BY s) FROM unnest(ARRAY["
          "'bridge_tech_mints_id_seq', 'dns_writes_id_seq', 'edge_release_marks_id_seq', "
          "'edge_rollouts_id_seq', "
          "'events_id_seq', 'release_halts_id_seq', 'site_node_marks_id_seq', "
          "'v0_shadow_log_id_seq']) s"),
      "bridge_tech_mints_id_seq:true,true dns_writes_id_seq:true,true "
      "edge_release_marks_id_seq:true,false "
      "edge_rollouts_id_seq:true,false events_id_seq:true,true release_halts_id_seq:true,false "
      "site_node_marks_id_seq:true,false v0_shadow_log_id_seq:true,true");
  // The signer draws event ids itself; the read-only role draws none.
  const Case draws[] = {
      {"signer draws an event id", kSigner, kNone, "SELECT nextval('events_id_seq')", "", "", ""},
      {"read-only role draws no event id", kRo, kNone, "SELECT nextval('events_id_seq')", "42501",
       "", "permission denied for sequence events_id_seq"},
  };
  // A granted draw is tried for real, besides the lookup above: nextval needs a right on the
  // sequence itself, which a grant on the events table does not bring with it.
  for (const Case& d : draws) ExpectCase(d, Try(d.role, d.scope, d.sql));
  // The CASE is there for safety of evaluation. has_sequence_privilege raises an error for a
  // relation that is no sequence, and the planner may reorder conditions joined by AND, so a plain
  // "relkind = 'S' AND ..." could reach it with a table. For other relations the CASE yields NULL
  // and the row is dropped.
  EXPECT_EQ(Value(kSuper, kNone,
                  "SELECT count(*)::text FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                  "AND CASE WHEN relkind = 'S' THEN NOT has_sequence_privilege('korvel_backup', "
                  "oid, 'SELECT') END"),
            "0");

  // Functions that must not be called freely.
  for (const char* fn :
       {"net_zones_backfill(text,boolean)", "groups_seed(text)", "purge_admin_idempotency(text)",
        "purge_dns_writes(text)", "purge_scrub_people(text)", "retention_trim(text)",
        "v0_feed_capture()", "nat_prefix_burn()", "nat_prefix_unburnt()"}) {
    // Optional because string_agg over no role at all gives NULL, which is the expected answer for
    // the trigger functions; a plain string has no way to hold that.
    std::optional<std::string> v;
    // Asks for each of the four roles whether it may execute the function, and joins those that
    // may. PostgreSQL grants EXECUTE to PUBLIC on new functions by default, and this lookup counts
    // such a grant, so a function whose migration forgot to revoke it would list all four roles.
    ASSERT_TRUE(
        c->QueryRow(ctx_,
                    std::string("SELECT (SELECT string_agg(r, ',' ORDER BY r) FROM unnest(ARRAY["
                                "'korvel_control','korvel_signer','korvel_ro','korvel_purge']) r "
                                "WHERE has_function_privilege(r, '") +
                        fn + "', 'EXECUTE'))")
            .Scan(&v));
    // Picks the expected role by the start of the name: net_zones and groups for control, purge
    // and retention for the purge role. The remaining three, v0_feed_capture, nat_prefix_burn and
    // nat_prefix_unburnt, are to be executable by none of the four. A function added to the list
    // above with another prefix is held to that last, strictest rule.
    const std::string want =
        std::string_view(fn).starts_with("net_zones") || std::string_view(fn).starts_with("groups")
            ? "korvel_control"
        : std::string_view(fn).starts_with("purge") || std::string_view(fn).starts_with("retention")
            ? "korvel_purge"
            : "";
    EXPECT_EQ(v.value_or(""), want) << fn;
  }
}

// Rows are copied between these by position and read into records in
// column order, so their physical column order is part of the schema.
TEST_F(SchemaNetFreshTest, ColumnOrderOfPositionalRecords) {
  // Describes a table as one line, column by column in physical order: name, type, "not null" and
  // default. Dropped columns leave gaps in attnum but do not show up. The %s is a marker for the
  // table name, replaced in the lambda below and never seen by PostgreSQL.
  const std::string columns =
      "SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || CASE WHEN "
      "a.attnotnull THEN ' not null' "
      "ELSE '' END || coalesce(' = ' || pg_get_expr(d.adbin, d.adrelid), ''), ', ' ORDER BY "
      "a.attnum) "
      "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE a.attrelid = '%s'::regclass AND a.attnum > 0 AND NOT a.attisdropped";
  // Returns a new text per table: the template is copied first, since replacing the marker in
  // place would leave nothing to replace for the second table.
  auto of = [&](const std::string& table) {
    std::string q = columns;
    q.replace(q.find("%s"), 2, table);
    return Value(kSuper, kNone, q);
  };
  // Compares types, nullability and defaults as well as names and order, so a migration that
  // alters issued_certs has to make the same change to the archive, in the same position.
  EXPECT_EQ(of("issued_certs_archive"), of("issued_certs"));
  // ScanRecord in store/record.h fills a record's fields by column position and not by name, so
  // two columns of one type that change places would be read into each other's fields without an
  // error. ALTER TABLE ADD COLUMN puts a new column last; it belongs at the end of this list and
  // of any record that reads the whole row.
  EXPECT_EQ(
      Value(kSuper, kNone,
            "SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute "
            "WHERE attrelid = 'devices'::regclass AND attnum > 0 AND NOT attisdropped"),
      "id,org_id,kid,kind,name,hostname,status,groups,zone,posture,profiles,v6_addr,v4_addr,host_"
      "pub,host_pub_next,"
      "allow_rekey,caps,agent,health,tls_serving,last_seen,last_claim,status_at,dormant_after,site_"
      "id,ring,join_code,"
      "created_at,updated_at,transport,handoff_ready,have,edge_live_since,seen_from,seen_from_at");
  // The same rule for tls_bundles. zone and the columns after it follow updated_at, so the order
  // here cannot be guessed from grouping columns by meaning; it has to be taken from the table.
  EXPECT_EQ(Value(kSuper, kNone,
                  "SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute "
                  "WHERE attrelid = 'tls_bundles'::regclass AND attnum > 0 AND NOT attisdropped"),
            "org_id,fp,cert_pem,not_after,created_at,updated_at,zone,device_id,label,spki_sha256,"
            "order_url,renewal");
}

// Checks that the migrations bring in no data beyond the shipped profiles. It needs the unseeded
// fixture, as the seed alone would fill several of the tables it counts.
TEST_F(SchemaNetFreshTest, ShipsOnlyTheProfileCatalog) {
  // Ports are printed in stored order, so printing has to read [9100, 631, 515] and not a sorted
  // list. These 8 rows are the ones behind the counts of 8 and 9 in RowSecurityScopesEachOrg:
  // adding a profile to the catalog means changing those numbers as well.
  EXPECT_EQ(Value(kSuper, kNone,
                  "SELECT string_agg(name || ports::text, ' ' ORDER BY name) FROM profiles WHERE "
                  "org_id IS NULL"),
            "cameras[554] file-sharing[445] printing[9100, 631, 515] rdp[3389] sql-server[1433] "
            "ssh[22] vnc[5900] web[80, 443]");
  for (const TableGrants& g : kGrants) {
    // The one table that may hold rows, already checked above. The name is compared through
    // string_view because comparing two char pointers would test addresses and not text.
    if (std::string_view(g.table) == "profiles") continue;
    // Counted as kSuper without a scope: a role bound by row security would see 0 in an org-scoped
    // table even if a migration had left rows there.
    EXPECT_EQ(Value(kSuper, kNone, std::string("SELECT count(*)::text FROM ") + g.table), "0")
        << g.table;
  }
}

}  // namespace
}  // namespace korvel::store
