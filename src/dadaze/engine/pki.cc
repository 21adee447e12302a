/*
 * Builds the engine's PKIState from configuration and checks peers' certificates against it.
 * ReadPKI reads the pool and the blocklist first, because the checks of the own certificate need
 * both, and takes the key last, to match it with that certificate. The own certificate and each
 * peer's go through the same issuer checks in IssuerOf. PKI keeps the list of CAs trusted for
 * unsafe networks apart from the replaceable state: a reload may swap the state but never that
 * list.
 */
#include "dadaze/engine/pki.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/file.h"
#include "base/gotext.h"
#include "crypto/secret.h"
#include "dadaze/engine/peers.h"

namespace korvel::dadaze::engine {
namespace {

// Both ends are inclusive: a certificate still counts at the very instant of its NotAfter.
bool InValidity(const cert::Certificate& c, Time now) {
  return now >= c.NotBefore() && now <= c.NotAfter();
}

// An entry that doesn't parse or isn't a self-signed CA fails the whole pool, while one merely
// outside its validity is skipped.
Result<std::map<std::string, cert::Certificate>> ReadPool(const Node& pki, Time now,
                                                          const Logger& log) {
  const Node* ca = pki.Get("ca");
  if (ca == nullptr || ca->IsNull()) return Fail("pki.ca: no CA pool is configured");
  std::string text = KORVEL_TRY(ReadPEMSetting(ca, "pki.ca"));
  std::map<std::string, cert::Certificate> pool;
  std::string_view rest = text;
  int n = 0;
  // ParsePEM takes one block and hands back what follows it, so the loop walks a concatenated
  // bundle. n counts skipped entries too, which keeps the numbers in errors equal to positions in
  // the bundle.
  while (!IsBlank(rest)) {
    ++n;
    Result<cert::FromPEM> c = cert::ParsePEM(rest);
    if (!c) return Fail(fmt::format("pki.ca: entry {}: {}", n, c.error().text()));
    rest = c->rest;
    const cert::Certificate& ca_cert = c->cert;
    if (!ca_cert.IsCA() || !ca_cert.Issuer().empty() ||
        !ca_cert.CheckSignature(ca_cert.PublicKey()))
      return Fail(
          fmt::format("pki.ca: entry {} ({}) isn't a self-signed CA", n, Quote(ca_cert.Name())));
    // This covers a CA that isn't valid yet as well. Once left out, it joins only when the pool is
    // read again after its NotBefore.
    if (!InValidity(ca_cert, now)) {
      log.Warn("pki.ca: a CA outside its validity is left out of the pool",
               {{"name", ca_cert.Name()},
                {"fingerprint", ca_cert.Fingerprint()},
                {"not_after", FormatRFC3339(ca_cert.NotAfter())}});
      continue;
    }
    // emplace keeps the first entry of a fingerprint, so a CA listed twice is held once.
    pool.emplace(ca_cert.Fingerprint(), ca_cert);
  }
  if (pool.empty()) return Fail("pki.ca: no usable CA in the pool");
  return pool;
}

std::vector<IPAddr> AddrsOf(const std::vector<IPPrefix>& nets) {
  std::vector<IPAddr> out;
  for (const IPPrefix& p : nets) out.push_back(p.Addr());
  return out;
}

// c within its issuer's pool entry: the CA, or why not.
Result<const cert::Certificate*> IssuerOf(const PKIState& st, const cert::Certificate& c,
                                          Time now) {
  // A certificate names its issuer by fingerprint, the pool's key, so one look-up finds the only
  // CA that could have signed it.
  auto it = st.cas.find(c.Issuer());
  if (it == st.cas.end()) return Fail("certificate isn't signed by a CA of the pool");
  const cert::Certificate& ca = it->second;
  // ReadPool checked this at load time, but a CA can expire while the state is in use, so it is
  // checked again at the caller's now.
  if (!InValidity(ca, now)) return Fail("the issuing CA is outside its validity");
  if (!c.CheckSignature(ca.PublicKey())) return Fail("certificate signature doesn't verify");
  if (Status st2 = cert::WithinIssuer(c.details(), ca); !st2) return Fail(st2.error());
  // A blocklisted CA stays in the pool and is turned down here, which refuses every certificate it
  // issued.
  if (st.Blocked(ca.Fingerprint())) return Fail("the issuing CA is on the blocklist");
  // The pointer leads into st.cas and is good only as long as st is.
  return &ca;
}

}  // namespace

// Compares whole addresses, not networks: with fd00:80::1/64 as the only network, fd00:80::1 is
// ours and fd00:80::2 isn't.
bool CertState::IsOwnAddr(IPAddr a) const {
  return std::find(vpn_addrs.begin(), vpn_addrs.end(), a) != vpn_addrs.end();
}

// Relies on the list being sorted, and lower-cased by ReadPKI: a fingerprint passed in upper case
// would not be found.
bool PKIState::Blocked(std::string_view fingerprint) const {
  return std::binary_search(blocklist.begin(), blocklist.end(), fingerprint);
}

Result<std::string> ReadPEMSetting(const Node* n, std::string_view key) {
  std::string v = KORVEL_TRY(ReadString(n, key));
  if (v.empty()) return Fail(fmt::format("{} is empty", key));
  if (v.find("-----BEGIN") != std::string::npos) return v;
  Result<std::string> file = ReadFile(v);
  if (!file) return Fail(fmt::format("{}: {}", key, file.error().text()));
  return file;
}

Result<std::shared_ptr<const PKIState>> ReadPKI(const Node& root, Time now, const Logger& log) {
  const Node* pki = root.Get("pki");
  if (pki == nullptr || !pki->IsMap()) return Fail("pki: the section is missing");
  auto st = std::make_shared<PKIState>();
  st->cas = KORVEL_TRY(ReadPool(*pki, now, log));
  st->disconnect_invalid =
      KORVEL_TRY(ReadBool(pki->Get("disconnect_invalid"), "pki.disconnect_invalid", false));
  std::vector<std::string> blocked =
      KORVEL_TRY(ReadStrings(pki->Get("blocklist"), "pki.blocklist"));
  // Lower-casing has to come before the sort. "B" sorts ahead of "a" but "b" after it, so changing
  // case later could break the order the binary search needs.
  for (std::string& fp : blocked)
    std::transform(fp.begin(), fp.end(), fp.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  std::sort(blocked.begin(), blocked.end());
  st->blocklist = std::move(blocked);

  const std::string cert_text = KORVEL_TRY(ReadPEMSetting(pki->Get("cert"), "pki.cert"));
  Result<cert::FromPEM> own = cert::ParsePEM(cert_text);
  if (!own) return Fail(Error::Prefix("pki.cert", own.error()));
  const cert::Certificate& c = own->cert;
  if (c.IsCA()) return Fail("pki.cert: the certificate is a CA's");
  if (c.GetCurve() != cert::Curve::kCurve25519)
    return Fail(fmt::format("pki.cert: curve {} isn't supported; the engine uses X25519",
                            cert::CurveName(c.GetCurve())));
  if (c.Networks().empty()) return Fail("pki.cert: the certificate holds no network");
  if (!InValidity(c, now))
    return Fail(fmt::format("pki.cert: the certificate is valid from {} to {}",
                            FormatRFC3339(c.NotBefore()), FormatRFC3339(c.NotAfter())));
  // Needs st->blocklist, filled above; IssuerOf likewise needs st->cas.
  if (st->Blocked(c.Fingerprint())) return Fail("pki.cert: the certificate is on the blocklist");
  if (Result<const cert::Certificate*> ca = IssuerOf(*st, c, now); !ca)
    return Fail(Error::Prefix("pki.cert", ca.error()));

  std::string key_text = KORVEL_TRY(ReadPEMSetting(pki->Get("key"), "pki.key"));
  Result<cert::HostKeyFromPEM> key = cert::ParseHostPrivateKeyPEM(key_text);
  // Wiped before the result is looked at, so that a key that fails to parse is wiped as well.
  crypto::Cleanse(key_text);
  if (!key) return Fail(Error::Prefix("pki.key", key.error()));
  // Both uses of the raw key come before the wipe, and their results are judged only after it, so
  // neither error return skips the wipe.
  Status match = c.VerifyPrivateKey(cert::Curve::kCurve25519, key->key);
  std::optional<crypto::PrivateKey> priv = crypto::PrivateKey::X25519(key->key);
  crypto::Cleanse(key->key);
  if (!match) return Fail(Error::Prefix("pki.key", match.error()));
  if (!priv) return Fail("pki.key: the key is refused");

  // Filled only once every check has passed, then shared as const.
  auto cs = std::make_shared<CertState>();
  cs->cert = c;
  cs->fingerprint = c.Fingerprint();
  cs->key = std::move(*priv);
  cs->networks = c.Networks();
  cs->vpn_addrs = AddrsOf(c.Networks());
  for (const IPPrefix& p : c.Networks()) cs->own_networks.Insert(p, true);
  cs->unsafe = c.UnsafeNetworks();
  st->cs = std::move(cs);
  return std::shared_ptr<const PKIState>(std::move(st));
}

Result<TrustedCAs> ParseUnsafeTrustedCAs(const Node& root) {
  constexpr std::string_view kKey = "pki.unsafe_networks_trusted_cas";
  const Node* n = root.At(kKey);
  // Unset and empty differ: without a set HonoursUnsafeNetworks accepts every issuer, with an
  // empty one it accepts none.
  if (n == nullptr || n->IsNull()) return TrustedCAs();
  if (!n->IsSequence()) return Fail(fmt::format("{} is not an array", kKey));
  std::set<std::string, std::less<>> out;
  for (size_t i = 0; i < n->items.size(); ++i) {
    const Node& e = n->items[i];
    if (!IsText(e))
      return Fail(fmt::format("entry {} in {} is not a string: {}", i + 1, kKey, ValueText(e)));
    std::string s = e.scalar;
    // For a blank entry the first erase clears the string, and in the second npos + 1 wraps to 0,
    // which is harmless on an empty string. The length check then refuses it.
    s.erase(0, s.find_first_not_of(" \t\r\n\v\f"));
    s.erase(s.find_last_not_of(" \t\r\n\v\f") + 1);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    // 64 digits are the 32 bytes of a SHA-256. Only a to f need testing, as the text is already
    // lower-cased.
    const bool hex = s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex)
      return Fail(
          fmt::format("entry {} in {} is not a sha256 CA fingerprint: {}", i + 1, kKey, e.scalar));
    out.insert(std::move(s));
  }
  return TrustedCAs(std::move(out));
}

Status PKI::ReloadUnsafeTrustedCAs(const Node& root, bool initial, const Logger& log) {
  static const Node kNull;
  const Node* at = root.At("pki.unsafe_networks_trusted_cas");
  // A missing key is compared as a null node, so removing a list counts as a change.
  const Node& now = at ? *at : kNull;
  if (!initial && now == trusted_node_) return Ok();
  // The change is seen once, whatever becomes of it.
  trusted_node_ = now;
  Result<TrustedCAs> fresh = ParseUnsafeTrustedCAs(root);
  if (!fresh)
    return Fail(Error::Prefix("Could not parse pki.unsafe_networks_trusted_cas", fresh.error()));
  if (!initial) {
    // Sets are compared, not text: a list reordered, repeated or written in other letter case
    // passes quietly.
    if (*fresh == trusted_) return Ok();
    return Fail(
        "pki.unsafe_networks_trusted_cas can not be changed by a reload, restart the engine to "
        "apply the change");
  }
  trusted_ = std::move(*fresh);
  if (!trusted_) return Ok();
  log.Info(
      "pki.unsafe_networks_trusted_cas enabled, unsafe_networks from other CAs will be ignored",
      {{"trustedCAs", ListText(std::vector<std::string>(trusted_->begin(), trusted_->end()))}});
  // Looks at the current state's pool, so a listed CA that was left out for its validity is warned
  // of too.
  if (std::shared_ptr<const PKIState> st = State())
    for (const std::string& fp : *trusted_)
      if (!st->cas.contains(fp))
        log.Warn("pki.unsafe_networks_trusted_cas entry is not a trusted CA",
                 {{"fingerprint", fp}});
  return Ok();
}

bool PKI::HonoursUnsafeNetworks(const PeerCert& pc, const Logger& log) const {
  // Certificates without unsafe networks leave here, so the line below is logged only when
  // something is really ignored.
  if (!trusted_ || pc.cert.UnsafeNetworks().empty()) return true;
  if (trusted_->contains(pc.issuer)) return true;
  log.Info(
      "Ignoring unsafe networks in peer certificate, its issuer is not in "
      "pki.unsafe_networks_trusted_cas",
      {{"certName", pc.cert.Name()},
       {"issuer", pc.issuer},
       {"unsafeNetworks", ListText(pc.cert.UnsafeNetworks())}});
  return false;
}

// The signature is checked only in IssuerOf, near the end; until then the fields read from c are
// merely claims, good for refusing but not for accepting.
Result<PeerCert> VerifyPeer(const PKIState& st, std::span<const uint8_t> bytes, Time now) {
  Result<cert::Certificate> c = cert::Parse(bytes);
  if (!c) return Fail(c.error());
  if (c->IsCA()) return Fail("certificate is a CA's");
  if (c->GetCurve() != cert::Curve::kCurve25519) return Fail("certificate isn't Curve25519");
  if (c->Networks().empty()) return Fail("certificate holds no network");
  if (now < c->NotBefore()) return Fail("certificate isn't valid yet");
  if (c->Expired(now)) return Fail("certificate expired");
  PeerCert p;
  p.fingerprint = c->Fingerprint();
  // Comes before the issuer look-up, so a blocklisted certificate from an unknown CA is reported
  // as blocklisted.
  if (st.Blocked(p.fingerprint)) return Fail("certificate is on the blocklist");
  const cert::Certificate* ca = KORVEL_TRY(IssuerOf(st, *c, now));
  // Copied out of the pool's entry, so that the PeerCert doesn't depend on st afterwards.
  p.issuer = ca->Fingerprint();
  p.ca_name = ca->Name();
  // Has to precede the move of *c below, which gives the networks away.
  p.vpn_addrs = AddrsOf(c->Networks());
  p.cert = std::move(*c);
  return p;
}

}  // namespace korvel::dadaze::engine
