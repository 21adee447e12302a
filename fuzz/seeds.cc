#include "seeds.h"

#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "acme/client.h"
#include "auth/testing/authenticator.h"
#include "auth/testing/idp.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "bugreport/case.h"
#include "bugreport/fence.h"
#include "bugreport/guide.h"
#include "bugreport/report.h"
#include "core/access/test_same_tpm_vectors.h"
#include "core/stepup/requests.h"
#include "crypto/pem.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "dadaze/engine/testing/packets.h"
#include "dadaze/engine/wire.h"
#include "dnsauth/server.h"
#include "edge/ignition/ignition.h"
#include "edge/podman/podman.h"
#include "engine_keys.h"
#include "grants/doc.h"
#include "grants/fed.h"
#include "importv0/testing/export_gen.h"
#include "protocol/edge_report.h"
#include "protocol/envelope.h"
#include "protocol/home_approval.h"
#include "protocol/home_proof.h"
#include "protocol/home_statement.h"
#include "protocol/join.h"
#include "protocol/placement.h"
#include "protocol/testing/signers.h"
#include "protocol/tls.h"
#include "protocol/trust.h"
#include "registry/delegation.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "registry_base.h"
#include "releasetrust/trust.h"
#include "render/nft/nat64.h"
#include "render/nft/ruleset.h"
#include "render/nft/v0ruleset.h"
#include "render/profile/v0compat.h"
#include "v0read/testing/readfile.h"

namespace korvel::fuzz {
namespace {

using namespace korvel::protocol;
using protocol::testing::SeededEd25519;
using Seeds_ = std::vector<std::string>;

// The time every harness judges against (1'800'000'000 s).
const Time kNow = FromUnixSeconds(1'800'000'000);
constexpr int64_t kNowMs = 1'800'000'000'000;

std::string Mode(char mode, std::string_view rest) {
  return std::string(1, mode) + std::string(rest);
}
std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string Sealed(const Signer& s, std::string_view purpose, std::string_view body, bool pub) {
  Result<Envelope> e = Seal(s, purpose, body, pub);
  return e ? e->Marshal() : std::string();
}

Seeds_ EnvelopeSeeds() {
  Seeds_ out;
  auto s = SeededEd25519(31);
  protocol::testing::Es256Signer es;
  for (std::string_view p : kPurposes) {
    out.push_back(Sealed(*s, p, R"({"pv":1,"org":"org_a"})", false));
    out.push_back(Sealed(es, p, "[1,2.5,\"\\u00e9\",null,true]", true));
  }
  return out;
}

HomeApprovalKey KeyOf(const Signer& s) {
  PublicKey k = s.Public();
  return {k.Kid(), k.Alg, B64UrlEncode(k.Raw)};
}

Seeds_ HomeSeeds() {
  auto device = SeededEd25519(5), ctl = SeededEd25519(6), agent = SeededEd25519(22);
  HomeApproval a{.pv = 1,
                 .home = "org_home",
                 .aud = "org_away",
                 .req = BodyHash(std::string_view("question")),
                 .sub = "usr_1",
                 .key = KeyOf(*device),
                 .key_kind = "tpm",
                 .kind = "admin",
                 .status = "approved",
                 .by = "manual",
                 .rev = 0,
                 .iat = 1000,
                 .not_after = 2000,
                 .policy = HomeApprovalPolicy{.session_length = "16h",
                                              .ask = {"write_window", "sso_max_auth_age"},
                                              .sso = {{"https://idp.example", "c1"}}},
                 .idp = HomeIdentity{"https://idp.example", "u-1"},
                 .first = "passkey"};
  HomeApprovalKey dk = KeyOf(*device), ak = KeyOf(*agent);
  HomeStatement st{.pv = 1,
                   .home = "org_home",
                   .sub = "usr_1",
                   .idp = {{"https://idp", "u1"}},
                   .keys = {{dk.kid,
                             dk.alg,
                             dk.pub,
                             "tpm",
                             {"admin", "tech"},
                             "approved",
                             "oidc-auto",
                             "",
                             HomeVerifiedComputer{"tpm"}},
                            {ak.kid, ak.alg, ak.pub, "software", {"tech"}, "approved", "", "", {}}},
                   .rev = 4,
                   .iat = 1000,
                   .not_after = 1000 + 3'600'000,
                   .policy = HomeApprovalPolicy{.write_window = "15m"}};
  HomeVisitVoucher v{1,
                     "org_home",
                     "usr_1",
                     {"https://idp", "u1"},
                     "org_away",
                     dk.kid,
                     B64UrlEncode(Bytes(32, 9)),
                     B64UrlEncode(Bytes(16, 7)),
                     1000};
  HomeProof p{1,
              "org_home",
              "org_away",
              dk.kid,
              kNowMs,
              B64UrlEncode(Bytes(16, 7)),
              B64UrlEncode(Bytes(32, 9))};
  Seeds_ out = {json::Marshal(a), json::Marshal(st), json::Marshal(v), json::Marshal(p)};
  HomeProof bare = p;
  bare.passkey.clear();
  out.push_back(json::Marshal(bare));
  // Whole envelopes too, as they arrive.
  for (auto e : {SealHomeApproval(*ctl, a), SealHomeStatement(*ctl, st),
                 SealHomeVisitVoucher(*ctl, v), SealHomeProof(*device, p)})
    if (e) out.push_back(e->Marshal());
  return out;
}

TrustKey EntryOf(const Signer& s) { return TrustKeyOf(s.Public().Alg, s.Public().Raw, Time{}); }

Seeds_ TrustSeeds() {
  // The harness's anchor: seed 7.
  auto anchor = SeededEd25519(7), next = SeededEd25519(2), ctl = SeededEd25519(3);
  Seeds_ out;
  std::optional<std::string> prev;
  for (int64_t epoch = 0; epoch < 3; ++epoch) {
    TrustDoc d;
    d.pv = 1;
    d.org = "org_a";
    d.handle = "acme";
    d.epoch = epoch;
    d.prev = prev;
    d.anchor = EntryOf(*anchor);
    if (epoch == 1) d.anchor_next = EntryOf(*next);
    d.controller = {"ctl_1", {"https://ctl.example"}, std::nullopt, {EntryOf(*ctl)}};
    d.cas = {{std::string(64, 'a'), "active"}};
    if (epoch == 2) d.admitted_unregistered = {{std::string(64, 'b'), "active"}};
    d.not_before = FormatRFC3339(kNow - std::chrono::seconds(60 * (3 - epoch)));
    const std::string body = json::Marshal(d);
    const std::string raw = Sealed(*anchor, "trust", body, false);
    out.push_back(body);  // signed by the harness as it is
    out.push_back(raw);
    prev = EnvelopeHash(raw);
  }
  return out;
}

Seeds_ CertSeeds() {
  using namespace dadaze::cert;
  using dadaze::cert::testing::SoftKey;
  auto P = [](std::string_view s) { return *IPPrefix::Parse(s); };
  Seeds_ out;
  for (const SoftKey& key : {SoftKey::Ed25519(1), SoftKey::P256()}) {
    Details ca;
    ca.name = "acme CA 2026-03-01";
    ca.networks = {P("fd14:4fb8:1::/48"), P("100.124.4.0/22")};
    ca.is_ca = true;
    ca.not_before = kNow - std::chrono::hours(24);
    ca.not_after = kNow + std::chrono::hours(24 * 365);
    ca.public_key = key.Public();
    ca.curve = key.curve();
    Result<Certificate> root = Sign(ca, nullptr, key.Func());
    if (!root) continue;
    Details host;
    host.name = "laptop-7";
    host.networks = {P("fd14:4fb8:1::7/48"), P("100.124.4.7/22")};
    host.unsafe_networks = {P("192.168.10.0/24")};
    host.groups = {"users", "eng"};
    host.not_before = kNow - std::chrono::hours(1);
    host.not_after = kNow + std::chrono::hours(24 * 30);
    host.public_key = Bytes(key.curve() == Curve::kCurve25519 ? 32 : 65, 0x5A);
    if (key.curve() != Curve::kCurve25519) host.public_key[0] = 4;
    host.curve = key.curve();
    Result<Certificate> leaf = Sign(host, &*root, key.Func());
    out.push_back(Text(root->Marshal()));
    out.push_back(root->MarshalPEM());
    if (leaf) {
      out.push_back(Text(leaf->Marshal()));
      out.push_back(leaf->MarshalPEM() + root->MarshalPEM());  // a chain
    }
    if (Result<std::string> k = MarshalSigningKeyPEM({key.curve(), key.Private()}))
      out.push_back(*k);
  }
  return out;
}

Seeds_ TlsSeeds() {
  const std::string zone = "acme.example.com";
  const std::vector<std::string> names = {"*." + zone,
                                          TLSLabel("org_a", "dev_1", zone) + ".tls." + zone};
  Seeds_ out;
  Result<TLSKey> key = NewTLSKey();
  if (!key) return out;
  for (const auto& n : {names, std::vector<std::string>{names[1]}})
    if (Result<Bytes> csr = NewTLSCSR(*key, n)) out.push_back(Text(*csr));
  out.push_back(json::Marshal(TLSDoc{
      zone, names, std::string(64, '0'), "", "2030-01-01T00:00:00Z", {"korvel-edge.service"}}));
  return out;
}

Seeds_ PlacementSeeds() {
  Placement p{.id = "plc_1",
              .org = "org_a",
              .kind = "relay",
              .name = "relay-1",
              .addr = "fd14:4fb8:1::5",
              .port = 4242,
              .image = "sha256:" + std::string(64, 'e')};
  Placement g = p;
  g.id = "plc_2";
  g.kind = "gateway";
  g.name = "gw-1";
  g.v4_addr = "100.124.4.9";
  g.code = "JOIN-CODE-1";
  g.anchor = SeededEd25519(1)->Public().Kid();
  g.restart_seq = 2;
  const EdgeHostReport relay{.role = "relay",
                             .public_v4 = "203.0.113.7",
                             .port_lo = 20000,
                             .port_hi = 20100,
                             .cap = 10,
                             .mem_pct = 40};
  const EdgeHostReport gateway{.role = "gateway",
                               .public_v6 = "2001:db8::7",
                               .port_lo = 30000,
                               .port_hi = 30010,
                               .cap = 2,
                               .mem_pct = 90,
                               .instances = {{.placement = "plc_2", .state = "running"}}};
  return {json::Marshal(PlacementDoc{"dev_H", {p, g}}), json::Marshal(PlacementDoc{"dev_H", {}}),
          json::Marshal(relay), json::Marshal(gateway), json::Marshal(EdgeInstanceCounters{})};
}

// The text of the member `name` in a JSON text, as it is between its quotes.
std::string Member(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return std::string(json.substr(at, json.find('"', at) - at));
}

// A CA's answers as the client meets them: problem documents (with and
// without their own status, as RFC 8555 writes them), a directory, a body
// that is no problem document, authorizations (pending, for a wildcard,
// valid, invalid with its challenge's problem and without), an answer whose
// first line is a Retry-After, and a chain of PEM blocks as the project
// writes them. The first two bytes are the status.
Seeds_ AcmeSeeds() {
  auto With = [](int status, std::string body) {
    return std::string{char(status >> 8), char(status & 0xff)} + body;
  };
  Seeds_ out = {
      With(300, json::Marshal(acme::Problem{std::string(acme::kBadNonce), "stale nonce", 400})),
      With(303, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many"})"),
      With(100,
           json::Marshal(acme::Directory{"https://ca.example/nonce", "https://ca.example/account",
                                         "https://ca.example/order", "https://ca.example/revoke",
                                         "https://ca.example/key-change", ""})),
      With(402, "<html>bad gateway</html>"),
      With(100, R"({"status":"pending","identifier":{"type":"dns","value":"d1.acme.example.com"},)"
                R"("challenges":[{"type":"http-01","url":"https://ca.example/c/1","token":"t1"},)"
                R"({"type":"dns-01","url":"https://ca.example/c/2","token":"t2"}]})"),
      With(100, R"({"status":"pending","identifier":{"type":"dns","value":"acme.example.com"},)"
                R"("wildcard":true,"challenges":[{"type":"dns-01","url":"https://ca.example/c/3",)"
                R"("token":"t3","status":"pending"}]})"),
      With(100, R"({"status":"valid","identifier":{"type":"dns","value":"acme.example.com"}})"),
      With(100, R"({"status":"invalid","challenges":[{"type":"dns-01","url":"https://ca.example/)"
                R"(c/4","token":"t4","error":{"type":"urn:ietf:params:acme:error:dns",)"
                R"("detail":"no TXT record","status":400}}]})"),
      With(100, R"({"status":"deactivated","challenges":[]})"),
      With(100, "3\n{\"status\":\"processing\"}")};
  std::string chain;
  if (Result<TLSKey> key = NewTLSKey())
    for (const char* name : {"*.acme.example.com", "acme.example.com"})
      if (Result<Bytes> der = NewTLSCSR(*key, {name}))
        chain += crypto::EncodePEM("CERTIFICATE", *der);
  out.push_back(With(100, chain));
  out.push_back(With(100, "junk before\n" + chain + "junk after\n"));
  return out;
}

Seeds_ AuthdataSeeds() {
  using namespace auth::testing;
  Seeds_ out;
  const Bytes challenge(32, 3);
  for (const char* alg : {"ES256", "EdDSA"}) {
    SoftAuthenticator a(alg);
    out.push_back(Mode(1, Text(a.CoseKey())));
    for (Attestation att :
         {Attestation::kNone, Attestation::kPackedSelf, Attestation::kPackedCert}) {
      const std::string reg = a.Register(challenge, {}, {}, {.attestation = att});
      out.push_back(Mode(4, reg));
      if (std::optional<Bytes> obj = B64UrlDecode(Member(reg, "attestationObject")))
        out.push_back(Mode(2, Text(*obj)));
    }
    const std::string as = a.Assert(challenge);
    out.push_back(Mode(3, as));
    if (std::optional<Bytes> ad = B64UrlDecode(Member(as, "authenticatorData")))
      out.push_back(Mode(0, Text(*ad)));
  }
  return out;
}

Seeds_ JwtSeeds() {
  // Tokens for an issuer on loopback; the harness reads any loopback port as its own.
  auth::testing::TestIdp idp;
  auth::testing::TestKey key("EdDSA", "k1");
  const std::string iss = idp.base();
  const int64_t now = 1'800'000'000;
  auto claims = [&](std::string extra) {
    return "{\"iss\":\"" + iss +
           "\",\"aud\":\"c1\",\"sub\":\"u1\",\"iat\":" + std::to_string(now - 60) +
           ",\"exp\":" + std::to_string(now + 3600) + extra + "}";
  };
  const std::vector<std::string> sets = {
      claims(",\"nonce\":\"n\",\"groups\":[\"g\"]"),
      claims(",\"nonce\":\"n\",\"teams\":[\"g\"],\"amr\":[\"mfa\",\"hwk\"],\"auth_time\":" +
             std::to_string(now - 30)),
      claims(
          ",\"tid\":\"t\",\"roles\":[\"Tech\"],\"oid\":\"o-1\",\"preferred_username\":\"tech@t\""),
      claims(",\"aud\":[\"c1\",\"c2\"],\"nonce\":\"n\",\"groups\":\"g\",\"at_hash\":\"x\""),
  };
  Seeds_ out;
  for (const std::string& c : sets) {
    out.push_back(Mode(1, c));
    out.push_back(Mode(0, key.Sign(c)));
  }
  for (const char* alg : {"RS256", "ES256", "EdDSA"}) {
    auth::testing::TestKey k(alg, "k2", 1024);
    out.push_back(Mode(2, k.Jwk()));
  }
  return out;
}

// Stored predecessor policies: one written by the record's writer, and the
// stored forms it does not write (notes among the egress entries, null).
// Predecessor read files from the tests' builder: both formats, one with
// dormant and revoked devices and an address range rule, one whose
// devices share a folded host name, one without devices, and one that
// carries a refused member.
Seeds_ V0ReadSeeds() {
  namespace rf = v0read::testing;
  Seeds_ out = {rf::Text(rf::ValidRead()), rf::Text(rf::ValidRead(true))};
  boost::json::object mixed = rf::ValidRead();
  auto& devices = mixed["devices"].as_array();
  devices.push_back(rf::Device("10.1.0.13", "kiosk-4", "dormant"));
  devices.push_back(rf::Device("10.1.0.14", "gone-5", "revoked"));
  devices.back().as_object()["resource_ports"] = boost::json::array{};
  devices[0].as_object()["firewall"].as_object()["inbound"].as_array().push_back(
      boost::json::object{{"port", "any"}, {"proto", "tcp"}, {"cidr", "10.1.0.0/24"}});
  rf::Counts(mixed);
  out.push_back(rf::Text(mixed));
  boost::json::object twins = rf::ValidRead();
  twins["devices"].as_array().push_back(rf::Device("10.1.0.15", "pc-1.corp"));
  rf::Counts(twins);
  out.push_back(rf::Text(twins));
  boost::json::object empty = rf::ValidRead(true);
  empty["devices"] = boost::json::array{};
  rf::Counts(empty);
  out.push_back(rf::Text(empty));
  boost::json::object refused = rf::ValidRead();
  refused["org"].as_object()["ca_key"] = "x";
  out.push_back(rf::Text(refused));
  return out;
}

Seeds_ V0PolicySeeds() {
  render::profile::V0Policy p;
  p.lighthouse_endpoints = {{"100.124.4.3", "lh1.example:4242"}};
  p.gateways = {"100.124.4.1"};
  p.nat_sites = {{"hq", "100.116.0.0/24", {}}};
  p.relays_resource = {"100.124.4.6"};
  p.am_relay = false;
  p.egress = {{"bank", {"8.8.8.0/24"}, "active", {"hq"}, {"100.124.4.1"}, {}}};
  return {json::Marshal(p), R"({"egress":["note",null,7,{"name":"x","cidrs":["1.2.3.0/24"]}]})",
          R"({"egress":null})", R"({"egress":[{"cidrs":5}]})"};
}

// NAT64 documents as control writes them, and by hand with white space and
// a repeated member.
Seeds_ NAT64Seeds() {
  using render::nft::BuildNAT64Doc;
  const IPPrefix prefix = *IPPrefix::Parse("64:ff9b:1::/96"),
                 pool = *IPPrefix::Parse("100.127.0.0/24");
  return {*BuildNAT64Doc(prefix, pool, 1400, "nat64", {}),
          *BuildNAT64Doc(prefix, pool, 9000, "nat64",
                         {{"64:ff9b:1::2", 443, "https"}, {"64:ff9b:1::1", 80, "http"}}),
          " {\"prefix\":\"64:ff9b:1::/96\", \"pool\":\"100.127.0.0/16\",\"tun\":\"t\",\"mtu\":1,"
          "\"mtu\":1280,\"fronts\":null}\n"};
}

// Gateway documents: native ones the guard accepts, the predecessor's it
// refuses, and one that hides a statement behind a backslash.
Seeds_ NftGuardSeeds() {
  using namespace render::nft;
  const IPPrefix overlay = *IPPrefix::Parse("100.64.0.0/10");
  NAT64Rules r;
  r.Pool = *IPPrefix::Parse("192.168.255.0/24");
  r.Tun = "nat64";
  r.Overlay = "dz0";
  r.FrontPort = 8443;
  r.Mappings = {{*IPAddr::Parse("64:ff9b:1::1"), *IPAddr::Parse("192.168.1.11"), {443}, true}};
  const std::vector<Mapping> nat = {{"100.116.0.5", "192.168.1.5", {80, 443}}};
  const std::vector<Egress> egress = {{*IPPrefix::Parse("8.8.8.0/24"), {overlay}}};
  return {*BuildKorvelRulesetEgress(overlay, "eth1", nat, r, "dz0", egress),
          *BuildKorvelRulesetEgress(overlay, "eth1", {}, std::nullopt, "", {}),
          *BuildRuleset("100.64.0.0/10", {"192.168.1.0/24"}, "eth1", nat, {"8.8.8.0/24"}),
          "table inet dadaze_nat {\n  chain c {\n    comment \"x\\\" # \\\n  } # \\\n} # \\\n"
          "delete table ip filter # \\\ntable inet dadaze_nat { # \\\n  chain d { # \"\n  }\n}\n"};
}

// Item lists as the requests table stores them, one sent as typed (spaces,
// unsorted members, <>&), one with an argument that isn't JSON, and texts
// with controls, format characters and invalid bytes.
Seeds_ RequestsSeeds() {
  using core::RequestItem;
  std::vector<RequestItem> items = {
      {"device", "rename", {{"id", {"\"dev_1\""}}, {"name", {"\"a<b>&c\""}}}},
      {"tag", "add", {}},
      {"org", "set", {{"value", {R"({"zone":"lab","ring":[1,2.5,null,true]})"}}}}};
  Result<std::string> stored = core::requestItemsJSON(items);
  return {stored ? *stored : std::string(),
          "[{\"noun\":\"device\",\"verb\":\"move\",\"args\":{\"to\" : { \"z\" : \"\\u2028\" , "
          "\"a\":1 }}}]",
          R"([{"noun":"tag","verb":"add","args":{"t":nope}}])",
          "  Title\t\x01with\xe2\x80\x8b controls\xff\xc2\xad\n "};
}

// Ranges and notes as an operator types them: accepted ones of both
// families (one only with leave), refused ones for each check, and notes
// that hide an address behind punctuation or carry invisible characters.
Seeds_ SelfServeSeeds() {
  return {"192.0.2.0/24",
          " 10.0.0.0/8\t",
          "2001:db8:1::/48",
          "2001:db0::/28",
          "::ffff:10.0.0.0/104",
          "10.0.0.1/8",
          "2001:db8::/80",
          "campus NAT for the library, approved by ops",
          "Cafe\xcc\x81 wifi (partner office)",
          "blocked after abuse from 192.0.2.1.",
          "see [2001:db8::/48]; 'fe80::1%eth0'!",
          "zero\xe2\x80\x8bwidth \xee\x80\x80 private \xff"};
}

// The committed swtpm proof: its structures alone and its claims whole
// (these prove, with the harness's pinned test root), and claims that stop
// at early steps.
Seeds_ TPMSeeds() {
  namespace v = core::same_tpm_vectors;
  protocol::SameTPMProof p;
  if (!json::Unmarshal(v::kClaims, &p)) return {};
  return {Text(p.aik_public),
          Text(p.kid1.public_),
          Text(p.kid1.attest),
          Text(p.kid2.attest),
          std::string(v::kClaims),
          "null",
          R"({"v":1,"unavailable":"no TPM"})",
          R"({"v":1,"aik_public":"AAEACwAFBHIAAAAQABQACwgAAAAAAAEA"})"};
}

// A site-node manifest as the release tooling writes it.
std::string SiteNodeManifest() {
  auto entry = [](std::string name, int64_t size, std::string url = "") {
    std::string e = R"({"name":")" + name + R"(","sha256":")" + std::string(64, 'c') +
                    R"(","size":)" + std::to_string(size);
    if (!url.empty()) e += R"(,"url":")" + url + R"(")";
    return e + "}";
  };
  return R"({"product":"korvel-site-node","kind":"korvel-site-node","version":"1.2.3","counter":3,)"
         R"("images":{"korvel-gateway":"sha256:)" +
         std::string(64, 'a') + R"(","korvel-nat64":"sha256:)" + std::string(64, 'b') +
         R"("},"files":{"helper":)" + entry("New-KorvelSiteNode.ps1", 10) + R"(,"readme":)" +
         entry("README.md", 10) + R"(,"fcos-base-zip":)" +
         entry("f.zip", 10, "https://builds.coreos.fedoraproject.org/f.zip") + R"(,"kvpctl-zip":)" +
         entry("k.zip", 10, "https://github.com/o/k.zip") +
         R"(},"host":{"fcos_base":{"from":"fcos-base-zip","file":"f.vhdx","sha256":")" +
         std::string(64, 'd') +
         R"(","size":5},"kvpctl":{"from":"kvpctl-zip","file":"k.exe","sha256":")" +
         std::string(64, 'e') + R"(","size":5}}})";
}

// libpod's answers as Podman 4 sends them: an inspect document (with the
// nanosecond start time), a container list, a network as the client writes
// one to create it, error answers (a JSON 404 and a plain 500) and pull
// streams that succeed and fail (200); a status is 100 more than its two
// bytes.
Seeds_ PodmanSeeds() {
  return {Mode(0, R"({"Id":"3f1c","Name":"korvel-relay-1","State":{"Status":"running",)"
                  R"("Running":true,"Pid":4242,"ExitCode":0,)"
                  R"("StartedAt":"2026-12-16T10:00:00.123456789Z"},)"
                  R"("Config":{"Labels":{"korvel.placement":"plc_1"}},"Mounts":[]})"),
          Mode(0, ""),
          Mode(1, R"([{"Id":"3f1c","Names":["korvel-relay-1"],"Labels":{"korvel.placement":)"
                  R"("plc_1"},"State":"running","Pid":4242,"ExitCode":0,)"
                  R"("StartedAt":1800000000,"Restarts":1},{"Id":"9a","Names":[],)"
                  R"("State":"exited","ExitCode":137}])"),
          // Found by fuzzing: a start time whose microseconds overflow.
          Mode(1, R"([{"Id":"3f1c","State":"running","StartedAt":18000000000000000}])"),
          Mode(2, json::Marshal(edge::podman::Network{
                      .name = "korvel-edge",
                      .driver = "bridge",
                      .ipv6_enabled = true,
                      .subnets = {{"fd14:4fb8:1:2::/64", "fd14:4fb8:1:2::1"}, {"10.89.0.0/24", ""}},
                      .labels = {{"korvel.role", "edge"}}})),
          Mode(3, std::string{char(0x01), char(0x30)} +
                      R"({"cause":"no such container","message":"no container with name or ID )"
                      R"(\"korvel-relay-1\" found: no such container","response":404})"),
          Mode(3, std::string{char(0x01), char(0x90)} + "  internal error\n"),
          Mode(4, std::string{char(0x00), char(0x64)} +
                      R"({"stream":"Trying to pull quay.example/korvel/relay:1...\n"})"
                      "\n"
                      R"({"images":["9a0c"],"id":"9a0c"})"),
          Mode(4, std::string{char(0x00), char(0x64)} +
                      R"({"error":"initializing source: manifest unknown"})")};
}

Seeds_ ReleaseSeeds() {
  using edge::ignition::Input;
  Input relay{.params = {.control_url = "https://control.example",
                         .controller_id = "ctl_1",
                         .org = "org_1",
                         .anchor = "kanchor",
                         .kind = "relay",
                         .name = "relay-1"},
              .Code = "INFRA-1",
              .Image = "registry.example/korvel/node@sha256:" + std::string(64, 'a'),
              .window = {.Day = "Sun", .Start = "23:30", .LengthMinutes = 60}};
  Input gw = relay;
  gw.params.kind = "gateway";
  gw.params.site = "site_1";
  gw.params.lan_iface = "eth1";
  gw.params.nat64_image = "registry.example/korvel/nat64@sha256:" + std::string(64, 'b');
  std::string release =
      R"({"component":"agent","version":"1.2.3","manifest_url":"https://get.example/m",)"
      R"("security":true,"rings":{"canary":"2027-01-01T00:00:00Z","early":"2027-01-02T00:00:00Z",)"
      R"("main":"2027-01-03T00:00:00Z","late":"2027-01-04T00:00:00Z"}})";
  std::string ladder =
      R"({"type":"korvel-ladder","spec":1,"version":2,"issued_at":"2027-01-01T00:00:00Z",)"
      R"("expires_at":"2027-02-01T00:00:00Z","releases":[)" +
      release +
      R"(],"beta":[{"component":"dadaze","version":"1.3.0-korvel.1","manifest_url":"https://x/m"}]})";
  return {*edge::ignition::Render(relay), *edge::ignition::Render(gw), ladder, SiteNodeManifest()};
}

// Overlay datagrams as the engine writes them: our initiator's first
// message (which the harness completes), another's without a certificate,
// the responder's answer to ours, a data header with no valid tag, and data
// datagrams sealed as the engine seals them; then lighthouse and relay
// control messages of every kind, and a run of data frames (overlay
// packets from the engine tests' packet builders among them).
Seeds_ EngineSeeds() {
  namespace wire = dadaze::engine::wire;
  namespace k = engine_keys;
  const Bytes& m1 = k::FixedMsg1();
  Seeds_ out = {Mode(0, Text(m1)),
                Mode(0, Text(wire::BuildMsg1(9, k::ResponderEphemeral().Public().Raw(), {})))};
  if (Result<wire::Msg1> p = wire::ParseMsg1(m1))
    if (Result<wire::Reply> r =
            wire::Respond(m1, *p, k::kResponderIndex, k::ResponderEphemeral(), k::ResponderStatic(),
                          k::ResponderCert(), k::InitiatorStatic().Public().Raw()))
      out.push_back(Mode(0, Text(r->msg2)));
  Bytes data(wire::kHeaderSize + 24, 0xAB);
  wire::PutHeader(data.data(),
                  {.type = wire::kData, .subtype = wire::kLighthouse, .index = 7, .counter = 5});
  out.push_back(Mode(0, Text(data)));
  auto A = [](std::string_view a) { return *IPAddr::Parse(a); };
  // Data datagrams as the engine seals them under the harness's key: an
  // echo request, and a relayed frame carrying one for the peer behind.
  auto sealed = [](uint8_t sub, uint64_t counter, std::span<const uint8_t> payload) {
    Bytes dg(wire::kHeaderSize + payload.size() + wire::kTagSize);
    std::copy(payload.begin(), payload.end(), dg.begin() + wire::kHeaderSize);
    (void)wire::SealData(
        k::DataKey(),
        {.type = wire::kData, .subtype = sub, .index = k::kResponderIndex, .counter = counter},
        dg.data(), payload.size());
    return dg;
  };
  namespace pk = dadaze::engine::testing;
  const Bytes echo = pk::EchoRequest(A("fd14:4fb8:1::7"), A("fd14:4fb8:1::9"), 7, 1);
  const Bytes udp4 = pk::UDPPacket(A("100.124.4.7"), A("100.124.4.9"), 5353, 53, "query");
  const Bytes syn = pk::TCPSyn(A("fd14:4fb8:1::7"), A("fd14:4fb8:1::9"), 40000, 443);
  out.push_back(Mode(0, Text(sealed(wire::kMessage, 9, echo))));
  Bytes relayed = {0, 0, 0, 12};
  const Bytes inner = sealed(wire::kMessage, 3, udp4);
  relayed.insert(relayed.end(), inner.begin(), inner.end());
  out.push_back(Mode(0, Text(sealed(wire::kRelayed, 10, relayed))));
  const wire::HostRecord rec{.vpn = {A("100.124.4.7"), A("fd14:4fb8:1::7")},
                             .underlay = {{A("203.0.113.7"), 4242}, {A("2001:db8::7"), 4243}},
                             .relays = {A("100.124.4.6")}};
  for (uint8_t kind : {wire::kUpdate, wire::kReply, wire::kPunchNotify})
    out.push_back(Mode(1, Text(wire::EncodeLighthouse({.kind = kind, .record = rec}))));
  out.push_back(
      Mode(1, Text(wire::EncodeLighthouse({.kind = wire::kQuery, .query = A("100.124.4.9")}))));
  for (uint8_t kind : {wire::kRelayRequest, wire::kRelayResponse, wire::kRelayRefuse})
    out.push_back(Mode(2, Text(wire::EncodeRelayControl({.kind = kind,
                                                         .id_a = 11,
                                                         .id_b = 12,
                                                         .from = A("100.124.4.7"),
                                                         .target = A("fd14:4fb8:1::9")}))));
  // A run of data frames: in order, a replay, a jump far ahead, one left
  // behind the window, counter 0, every subtype the engine reads, and the
  // highest counters.
  Bytes frames;
  auto add = [&](uint64_t counter, uint8_t sub, std::span<const uint8_t> payload) {
    const Bytes f = k::DataFrame(counter, sub, payload);
    frames.insert(frames.end(), f.begin(), f.end());
  };
  add(1, wire::kMessage, echo);
  add(2, wire::kMessage, udp4);
  add(3, wire::kMessage, syn);
  add(2, wire::kMessage, udp4);
  add(5000, wire::kLighthouse, wire::EncodeLighthouse({.kind = wire::kUpdate, .record = rec}));
  add(3, wire::kMessage, syn);
  add(4999, wire::kRelayControl,
      wire::EncodeRelayControl({.kind = wire::kRelayRequest,
                                .id_a = 11,
                                .from = A("100.124.4.7"),
                                .target = A("fd14:4fb8:1::9")}));
  add(5001, wire::kRelayed, relayed);
  add(0, wire::kMessage, echo);
  add(5002, wire::kTestRequest, {});
  // The last two counters: found by fuzzing, where the window's update of
  // the very last one never ended.
  add(~uint64_t{0} - 1, wire::kMessage, echo);
  add(~uint64_t{0}, wire::kMessage, echo);
  out.push_back(Mode(3, Text(frames)));
  return out;
}

// A statement signed by its owner, its bare body (which the harness signs),
// a bare body whose owner key is no key, the next statement of the
// harness's org (which its base registry takes), log entries at the first
// and a later position and an entry's bare body.
Seeds_ RegistrySeeds() {
  auto owner = SeededEd25519(41);
  const std::string ts = FormatRFC3339(kNow);
  const std::string body = BaseOrgBody(*owner);
  Seeds_ out = {body,
                registry::NewStatementBody(
                    {.type = std::string(registry::kTypeOrg),
                     .org = "org_b",
                     .oseq = 1,
                     .ts = ts,
                     .payload = {R"({"handle":"acme","owner":{"alg":"ed25519","pub":"AAAA"}})"}})};
  const std::string zone = registry::NewStatementBody(
      {.type = std::string(registry::kTypeZone),
       .org = "org_a",
       .oseq = 1,
       .oprev = registry::Hash(body),
       .ts = ts,
       .payload = {json::Marshal(registry::ZonePayload{.zone = "acme.orgs.example"})}});
  for (const std::string& b : {body, zone}) {
    registry::StatementEnvelope env = registry::NewStatementEnvelope(b);
    if (registry::SignStatement(env, *owner, registry::kRoleOwner)) out.push_back(env.Marshal());
  }
  const std::string h = registry::Hash(body);
  for (auto e :
       {registry::SealEntry(*owner, 0, std::nullopt, h, "org_a", ts),
        registry::SealEntry(*owner, 7, registry::Hash(std::string_view("prev")), h, "org_a", ts)})
    if (e) out.push_back(*e);
  out.push_back(json::Marshal(
      registry::Entry{.gseq = 3, .gprev = h, .statement = h, .org = "org_b", .ts = ts}));
  // Allocator delegations under the same root (the harness's), sealed and bare.
  auto allocator = SeededEd25519(42);
  const registry::Delegation d{.seq = 1,
                               .allocator_kid = allocator->Public().Kid(),
                               .allocator_pub = B64UrlEncode(allocator->Public().Raw),
                               .from_gseq = 0,
                               .not_after = FormatRFC3339(kNow + std::chrono::hours(24 * 365))};
  if (auto sealed = registry::SealDelegation(*owner, d.seq, d.allocator_kid, d.allocator_pub,
                                             d.from_gseq, d.not_after))
    out.push_back(*sealed);
  out.push_back(json::Marshal(d));
  return out;
}

// An offer as the grantor's control writes it (bare and sealed), a revoke
// after it, and a federation request carrying the offer.
Seeds_ GrantsSeeds() {
  auto ctl = SeededEd25519(43);
  grants::Doc offer{.pv = 1,
                    .kind = "offer",
                    .id = "grt_0123456789ABCDEFGHJKMNPQRS",
                    .seq = 1,
                    .author = "org_a",
                    .grantor = "org_a",
                    .grantee = "org_b",
                    .resources = {.devices = {"dev_1"}, .groups = {"servers"}},
                    .grantee_groups = {std::string(grants::kPartnerPicks)},
                    .ports = {{"443", "tcp"}, {"any", "icmp"}},
                    .not_after = grants::DocTime(kNow + std::chrono::hours(24)),
                    .ends_at = grants::DocTime(kNow + std::chrono::hours(48)),
                    .ts = grants::DocTime(kNow)};
  const std::string body = json::Marshal(offer);
  grants::Doc revoke = offer;
  revoke.kind = "revoke";
  revoke.seq = 2;
  revoke.prev = BodyHash(body);
  const std::string sealed = Sealed(*ctl, "grant", body, false);
  grants::FedReq req{.pv = 1,
                     .op = "grant",
                     .from = "org_a",
                     .to = "org_b",
                     .ts = kNowMs,
                     .nonce = "n-1",
                     .trust = Bytes{1, 2, 3},
                     .doc = Bytes(sealed.begin(), sealed.end())};
  return {body, sealed, Sealed(*ctl, "grant", json::Marshal(revoke), false), json::Marshal(req)};
}

// A trust file as the ceremony writes it, a release key's public-key file,
// a detached signature, and manifests of the three kinds.
Seeds_ ReleaseTrustSeeds() {
  auto pub = [](uint8_t fill) { return SeededEd25519(fill)->Public().Raw; };
  Seeds_ out;
  Result<releasetrust::File> f = releasetrust::Build(
      1, kNow - std::chrono::hours(24), kNow + std::chrono::hours(24 * 300), {pub(0x52)},
      {pub(0x53)}, {{"korvel-edge", 1}, {"korvel-site-node", 1}}, {std::string(40, 'A')});
  if (f)
    if (Result<std::string> m = releasetrust::Marshal(*f)) out.push_back(*m);
  out.push_back(json::Marshal(releasetrust::PubFile{
      1, "korvel-online-pub", "release", HexEncode(pub(0x52)), Kid("ed25519", pub(0x52))}));
  const std::string edge =
      R"({"product":"korvel-edge","version":"1.2.3","kind":"korvel-edge","counter":3,)"
      R"("images":{"korvel-edge":"sha256:)" +
      std::string(64, 'a') + R"("}})";
  if (Result<std::string> sig = releasetrust::Sign(Bytes(32, 0x52), edge)) out.push_back(*sig);
  out.push_back(edge);
  out.push_back(SiteNodeManifest());
  out.push_back(R"({"product":"korvel-agent","version":"1.2.3","kind":"korvel-agent","counter":2,)"
                R"("files":{"korvel-agent-linux-amd64":{"name":"korvel","sha256":")" +
                std::string(64, 'c') + R"(","size":10}}})");
  return out;
}

// Publish request bodies of each operation as an org's control and the
// splash write them, and one sealed in its envelope.
Seeds_ DnsReqSeeds() {
  using dnsauth::Req;
  const Req set{.pv = 1,
                .op = "set",
                .zone = "acme.orgs.example",
                .org = "org_a",
                .label = "WWW.",
                .type = "AAAA",
                .values = {"fd00:1:2::5", "fd00:1:2:0:0:0:0:6"},
                .published_gen = 3,
                .ts = kNowMs,
                .nonce = "n-1"};
  Req gated = set;
  gated.label = "splash";
  gated.type = "A";
  gated.values = {"192.0.2.10"};
  gated.gated = true;
  Req txt = set;
  txt.op = "txt-add";
  txt.label = "_acme-challenge.t0123456789abcdef0123.tls";
  txt.type = "TXT";
  txt.values = {"challenge-value"};
  txt.tag = "order-1";
  Req ds = set;
  ds.op = "ds";
  ds.label.clear();
  ds.type = "DS";
  ds.values.clear();
  Seeds_ out;
  for (const Req& r : {set, gated, txt, ds}) out.push_back(json::Marshal(r));
  out.push_back(Sealed(*SeededEd25519(44), dnsauth::kPurpose, out[0], false));
  return out;
}

// A report as the client seals it, its Markdown and the empty template
// (drafts), a case as the model writes it, and a data fence.
Seeds_ BugReportSeeds() {
  using namespace bugreport;
  Draft d{.title = "The tunnel drops after sleep",
          .component = "agent",
          .kind = "bug",
          .frequency = "sometimes",
          .what_happened = "It broke after the laptop woke.",
          .expected = "It stays up.",
          .steps = {"sleep", "wake"}};
  Seeds_ out = {TheGuide().draft_template};
  if (Result<Report> r = Build({d, {}, "", std::nullopt, Time{}, {}, {}})) {
    if (std::optional<std::string> sealed = r->Sealed()) out.push_back(*sealed);
    out.push_back(r->Markdown());
  }
  out.push_back(json::Marshal(Case{.kind = "bug",
                                   .component = "agent",
                                   .version = "1.2.3",
                                   .repro_steps = {"Put the laptop to sleep", "Wake it"},
                                   .expected = "The tunnel stays up",
                                   .actual = "The tunnel drops",
                                   .evidence = {{1, 3}},
                                   .confidence = "high",
                                   .summary = "Tunnel drops after the laptop wakes"}));
  out.push_back(Fence("log", "line one\nline two"));
  // A draft that names no component (the report says "unknown"): found by
  // fuzzing, where the draft read back from the report's Markdown differs.
  out.push_back("# The tunnel drops after sleep\n\n- kind: bug\n\n## What happened\nIt broke.\n");
  // A step continued on a line holding a byte that isn't UTF-8, and a field
  // value with one: found by fuzzing, where the report's Markdown lost the
  // step when read back.
  out.push_back(
      "# The tunnel drops\n- when: at 9\x9e\n\n## What happened\nIt broke.\n\n## Steps\n"
      "1. one step\n``e>\"}\n``\x9e\n");
  // A line of what happened ending in CRs before its LF: found by fuzzing,
  // where each read of the report's Markdown took one CR more away.
  out.push_back("# The tunnel drops\n\n## What happened\nIt broke.\r\r\r\n\nIt broke again.\n");
  // A last error whose code holds a byte that isn't UTF-8: found by
  // fuzzing, where the report's Markdown wrote it as U+FFFD, which read
  // back and written again was another text.
  out.push_back(
      "# The tunnel drops\n\n## What happened\nIt broke.\n\n## Last error\n```json\n"
      "{\"ok\": false, \"error\": \"no route\", \"code\": \"E\xff"
      "1\"}\n```\n");
  // A fence left open at the draft's end, after a fenced "## Last error"
  // line: found by fuzzing, where the report's Markdown read back that line
  // as a last error that wasn't JSON.
  out.push_back(
      "# The tunnel drops\n\n## What I expected\n```\n## Last error\nIt stays up.\n```\n"
      "## What happened\n```\nIt broke.");
  // A last error whose "ok" isn't a boolean, with members after it: found
  // by fuzzing, where those were read from a freed object.
  out.push_back(
      "# The tunnel drops\n\n## What happened\nIt broke.\n\n## Last error\n```json\n"
      "{\"ok\": \"<the message>\", \"error\": \"no route\", \"code\": \"E1\"}\n```\n");
  // A step whose lines, joined, look like an unfilled placeholder: found by
  // fuzzing, where the step was kept but lost once its report's Markdown
  // was read back.
  out.push_back(
      "# The tunnel drops\n\n## What happened\nIt broke.\n\n## Steps\n1. <one step\n"
      "at a time>\n2. the next one\n");
  // A submitted report whose text holds a whole character and then a byte
  // that isn't UTF-8: found by fuzzing, where the re-scan's report didn't
  // re-scan to itself.
  if (Result<Report> r = Build({d, {}, "", std::nullopt, Time{}, {}, {}}))
    if (std::optional<std::string> sealed = r->Sealed()) {
      const std::string was = "It broke after the laptop woke.";
      if (size_t at = sealed->find(was); at != std::string::npos)
        out.push_back(
            sealed->replace(at, was.size(), "It broke after\xe2\x8b\x97\x9a laptop woke."));
    }
  // A draft whose text holds an IPv6 address with colons after it: found by
  // fuzzing, where the address's label and those colons, redacted again,
  // read as another address.
  out.push_back("# The tunnel drops\n\n## What happened\nIt broke at e:::: once.\n");
  // A draft whose expected text holds fences around a section heading,
  // which its report's Markdown reads back as sections of its own: found by
  // fuzzing, where no round trip is promised.
  out.push_back("# s\n## expected\n```\n## .\n```\n## What happened\n```");
  // A title at its limit holding a name that masks to a longer label:
  // found by fuzzing, where the report was built and then refused as over
  // the limit when read back.
  out.push_back("# x.ie " + std::string(115, 't') + "\n\n## What happened\nIt broke.\n");
  // A submitted title opening with a right-to-left override, which the
  // re-scan's pre-filter counts and its scrub removes: found by fuzzing,
  // where the re-scan of the stored report no longer counted it.
  if (Result<Report> r = Build({d, {}, "", std::nullopt, Time{}, {}, {}}))
    if (std::optional<std::string> sealed = r->Sealed()) {
      const std::string title = "\"title\":\"";
      if (size_t at = sealed->find(title); at != std::string::npos)
        out.push_back(sealed->insert(at + title.size(), "\u202e"));
    }
  return out;
}

// The predecessor's export as its exporter writes it: each file (the first
// byte naming it in name order, as the harness counts them), and a whole
// manifest.
Seeds_ V0ExportSeeds() {
  importv0::testing::ExportGen g("acme", "10.8.0.0/16");
  g.AddDevice("10.8.0.5");
  g.AddDevice("10.8.0.6", "server", "active", "", false);
  const std::map<std::string, std::string> files = g.Files();
  Seeds_ out;
  char i = 0;
  for (const auto& [name, body] : files) out.push_back(Mode(i++, body));
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-v0export-seed-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (g.Write(dir.string())) {
    std::ifstream f(dir / "manifest.json", std::ios::binary);
    out.push_back(Mode(i, std::string(std::istreambuf_iterator<char>(f), {})));
  }
  fs::remove_all(dir, ec);
  return out;
}

const std::map<std::string, std::function<Seeds_()>, std::less<>>& Makers() {
  static const auto* m = new std::map<std::string, std::function<Seeds_()>, std::less<>>{
      {"acme", AcmeSeeds},
      {"authdata", AuthdataSeeds},
      {"bugreport", BugReportSeeds},
      {"cert", CertSeeds},
      {"dnsreq", DnsReqSeeds},
      {"engine", EngineSeeds},
      {"envelope", EnvelopeSeeds},
      {"grants", GrantsSeeds},
      {"home", HomeSeeds},
      {"jwt", JwtSeeds},
      {"nat64", NAT64Seeds},
      {"nftguard", NftGuardSeeds},
      {"placement", PlacementSeeds},
      {"podman", PodmanSeeds},
      {"registry", RegistrySeeds},
      {"release", ReleaseSeeds},
      {"releasetrust", ReleaseTrustSeeds},
      {"requests", RequestsSeeds},
      {"selfserve", SelfServeSeeds},
      {"tls", TlsSeeds},
      {"tpm", TPMSeeds},
      {"trust", TrustSeeds},
      {"v0export", V0ExportSeeds},
      {"v0policy", V0PolicySeeds},
      {"v0read", V0ReadSeeds},
  };
  return *m;
}

}  // namespace

const std::vector<std::string>& Targets() {
  static const auto* t = [] {
    auto* v = new std::vector<std::string>;
    for (const auto& [name, _] : Makers()) v->push_back(name);
    return v;
  }();
  return *t;
}

std::vector<std::string> Seeds(std::string_view target) {
  auto it = Makers().find(target);
  return it == Makers().end() ? std::vector<std::string>{} : it->second();
}

}  // namespace korvel::fuzz
