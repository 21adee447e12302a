/*
 * Makes an export directory for tests out of freshly built keys, certificates and rows. The
 * constructor creates the CA, AddDevice signs under it and stores finished row text, Files renders
 * the current fields, and Write puts the result on disk with a manifest of hashes. Fields other
 * than finished rows are read only at rendering, so a test can change them until it calls Write.
 */
#include "importv0/testing/export_gen.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "crypto/key.h"
#include "protocol/testing/signers.h"
#include "signer/wrap/wrap.h"

namespace korvel::importv0::testing {
namespace {

namespace cert = dadaze::cert;

// Drops the fraction, so certificate times fall on whole seconds.
Time Seconds(Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

std::string joinLines(const std::vector<std::string>& l) {
  std::string out;
  for (const std::string& s : l) out += s + "\n";
  return out;
}

}  // namespace

// The parameters are moved from, so the body must read the members slug and cidr. The cidr has to
// be a valid prefix.
ExportGen::ExportGen(std::string s, std::string c, uint8_t ca_seed)
    : slug(std::move(s)), cidr(std::move(c)), ca_key(cert::testing::SoftKey::Ed25519(ca_seed)) {
  cert::Details d{.name = "v0 ca " + slug,
                  .networks = {*IPPrefix::Parse(cidr)},
                  .is_ca = true,
                  .not_before = Seconds(Now() - std::chrono::hours(48)),
                  .not_after = Seconds(Now() + std::chrono::hours(24 * 365))};
  ca = cert::testing::SelfSigned(d, ca_key);
  // The private half is gone when the constructor returns, so a test that really imports must
  // replace import_pub with a key whose owner can open the seal.
  auto k = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  import_pub = k ? k->Public().Raw() : Bytes{};
}

GenDevice ExportGen::AddDevice(const std::string& ip, const std::string& role,
                               const std::string& status, const std::string& extra, bool staged,
                               const cert::testing::SoftKey* other_ca) {
  GenDevice g{.ip = ip};
  auto host = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  g.host_pub = host->Public().Raw();
  auto checkin = std::make_shared<protocol::testing::Es256Signer>();
  g.checkin = checkin;
  Bytes point = checkin->Public().Raw;
  // Raw has one leading byte, then 32 bytes of x from offset 1 and 32 bytes of y from offset 33.
  g.x = HexEncode(std::span(point).subspan(1, 32));
  g.y = HexEncode(std::span(point).subspan(33, 32));
  std::string row =
      fmt::format(R"("RowKey":"{}","role":"{}","status":"{}","checkin_x":"{}","checkin_y":"{}")",
                  ip, role, status, g.x, g.y);
  if (!extra.empty()) row += "," + extra;
  // The outer object stays open so that staged_cert can join it; each path out of the method adds
  // the closing brace.
  std::string line = "{\"row\":{" + row + "}";
  if (staged) {
    const int bits = IPPrefix::Parse(cidr)->Bits();
    cert::Details d{.name = fmt::format("host {}", ++serial_),
                    .networks = {*IPPrefix::Parse(fmt::format("{}/{}", ip, bits))},
                    .groups = {"laptops"},
                    .not_before = Seconds(Now() - std::chrono::hours(1)),
                    .not_after = Seconds(Now() + std::chrono::hours(24 * 30)),
                    .public_key = g.host_pub};
    cert::Certificate issuer = ca;
    const cert::testing::SoftKey* key = &ca_key;
    if (other_ca) {
      // Same networks and validity as the main CA, so a certificate from it differs by its issuer
      // and not by range or time.
      cert::Details od{.name = "other ca",
                       .networks = {*IPPrefix::Parse(cidr)},
                       .is_ca = true,
                       .not_before = Seconds(Now() - std::chrono::hours(48)),
                       .not_after = Seconds(Now() + std::chrono::hours(24 * 365))};
      issuer = cert::testing::SelfSigned(od, *other_ca);
      key = other_ca;
    }
    // An address outside the CA's networks gets no certificate (the CA
    // would not sign it).
    auto c = cert::Sign(d, &issuer, key->Func());
    if (!c) {
      // The row is kept without staged_cert, and the returned cert_pem and cert_fp stay empty.
      devices.push_back(line + "}");
      return g;
    }
    g.cert_pem = c->MarshalPEM();
    g.cert_fp = c->Fingerprint();
    std::string quoted;
    // PEM text has line breaks, which must be escaped for the row to stay on one line of the file.
    json::AppendQuoted(quoted, g.cert_pem);
    line += ",\"staged_cert\":" + quoted;
  }
  devices.push_back(line + "}");
  return g;
}

// The label carries the import ref and the CA's real fingerprint, even when ca_fp overrides the
// one in org.json. A failed wrap gives empty bytes.
Bytes ExportGen::SealedKey() const {
  auto blob = signer::WrapTo(import_pub, signer::ImportCALabel(import_ref, ca.Fingerprint()),
                             ca_key.Private());
  return blob ? *blob : Bytes{};
}

std::map<std::string, std::string> ExportGen::Files() const {
  std::map<std::string, std::string> f;
  // policy and fleet go in as raw JSON, so their text must be valid for org.json to parse.
  f["org.json"] = fmt::format(
      R"({{"slug":"{}","cidr":"{}","prefixlen":{},"device_bands":[[2,200]],"agent_ring":"{}","ca_fp":"{}","row":{{"RowKey":"{}","tier":1e3}},"policy":{},"fleet":{}}})",
      slug, cidr, IPPrefix::Parse(cidr)->Bits(), agent_ring,
      ca_fp.empty() ? ca.Fingerprint() : ca_fp, slug, policy, fleet);
  f["devices.jsonl"] = joinLines(devices);
  f["names.jsonl"] = joinLines(names);
  f["sites.jsonl"] = joinLines(sites);
  f["nat.jsonl"] = joinLines(nat);
  f["egress.jsonl"] = joinLines(egress);
  f["infra.jsonl"] = joinLines(infra);
  f["ledger.jsonl"] = joinLines(ledger);
  f["blocklist.json"] =
      "{\"fingerprints\":" + json::Marshal(blocklist) + ",\"updated_at\":\"2026-01-01T00:00:00Z\"}";
  f["catalogs.json"] = "{\"profiles\":" + profiles + ",\"egress\":" + egress_catalog + "}";
  f["ca.crt"] = ca.MarshalPEM();
  f["ca.key.hpke"] = std::string(AsText(SealedKey()));
  for (const auto& [name, body] : served) f["served/" + name] = body;
  return f;
}

Status ExportGen::Write(const std::string& dir) const {
  if (mkdir(dir.c_str(), 0755) != 0) return Fail("mkdir " + dir);
  std::string files = "{";
  for (const auto& [name, body] : Files()) {
    // Creates each parent in turn: served/a/b makes served, then served/a. The result is ignored
    // because an earlier file may have made the directory already.
    for (size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1))
      mkdir((dir + "/" + name.substr(0, i)).c_str(), 0755);
    KORVEL_TRY(WriteFileDurable(dir + "/" + name, body));
    // Skipped only after writing, so the file is on disk but missing from the manifest.
    if (unlisted.contains(name)) continue;
    std::string h = Sha256Hex(body);
    if (upper_hash.contains(name))
      for (char& ch : h) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // Tests for an entry already present, not for the loop position, so an unlisted first file
    // leaves no leading comma.
    if (files.size() > 1) files += ',';
    json::AppendQuoted(files, name);
    files += ":\"" + h + "\"";
  }
  // No parent directories are made for these, so a stray name must lie in a directory that already
  // exists.
  for (const auto& [name, body] : stray) KORVEL_TRY(WriteFileDurable(dir + "/" + name, body));
  files += '}';
  std::string manifest = fmt::format(
      R"({{"format":"{}","exporter_version":"0.9.1","org_slug":"{}","exported_at":"2026-12-01T10:00:00Z","backup_tag":"{}","import_key_ref":"{}","files":{}}})",
      format, slug, backup_tag.value_or("pre-korvel-" + slug), import_ref, files);
  return WriteFileDurable(dir + "/manifest.json", manifest);
}

}  // namespace korvel::importv0::testing
