/*
 * Makes signed test identities and the YAML that runs a host on them. What MakeCA returns signs
 * the certificates MakeHost makes, and HostConfig sets the host's PEM texts into the pki section
 * through Block. The CA pool comes in as separate text, so a host can be given a pool other than
 * its own signer.
 */
#include "dadaze/engine/testing/fixture.h"

#include <cstdlib>

#include "crypto/key.h"

namespace korvel::dadaze::engine::testing {
namespace {

std::vector<IPPrefix> Prefixes(const std::vector<std::string>& l) {
  std::vector<IPPrefix> out;
  for (const std::string& s : l) out.push_back(*IPPrefix::Parse(s));
  return out;
}

// Cuts a time to whole seconds. The default validity bounds pass through here; bounds a caller
// gives are used as they are.
Time Whole(Time t) { return FromUnixSeconds(UnixSeconds(t)); }

}  // namespace

TestCA MakeCA(uint8_t seed, const std::string& name, const std::vector<std::string>& networks,
              Time from, Time until) {
  cert::Details d;
  d.name = name;
  d.networks = Prefixes(networks);
  d.is_ca = true;
  d.not_before = from == Time{} ? Whole(Now() - std::chrono::hours(24 * 365)) : from;
  d.not_after = until == Time{} ? Whole(Now() + std::chrono::hours(24 * 365)) : until;
  TestCA ca{cert::testing::SoftKey::Ed25519(seed), {}, {}, {}};
  ca.cert = cert::testing::SelfSigned(d, ca.key);
  ca.pem = ca.cert.MarshalPEM();
  ca.fingerprint = ca.cert.Fingerprint();
  return ca;
}

TestHost MakeHost(const TestCA& ca, const HostSpec& s) {
  Result<crypto::PrivateKey> k = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  // The return type has no place for an error, so a failed key or signature ends the process.
  if (!k) std::abort();
  cert::Details d;
  d.name = s.name;
  d.networks = Prefixes(s.networks);
  d.unsafe_networks = Prefixes(s.unsafe);
  d.groups = s.groups;
  d.not_before = s.from == Time{} ? Whole(Now() - std::chrono::hours(24)) : s.from;
  d.not_after = s.until == Time{} ? Whole(Now() + std::chrono::hours(24)) : s.until;
  d.public_key = k->Public().Raw();
  // The details have to be complete here, public key included, since the signature covers them.
  Result<cert::Certificate> c = cert::Sign(d, &ca.cert, ca.key.Func());
  if (!c) std::abort();
  TestHost h;
  h.cert = *c;
  h.cert_pem = c->MarshalPEM();
  h.priv = k->RawPrivate();
  h.key_pem = *cert::MarshalHostPrivateKeyPEM(h.priv);
  h.fingerprint = c->Fingerprint();
  return h;
}

std::string Block(const std::string& key, const std::string& text, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string out = pad + key + ": |\n";
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline runs to the end of the text and gets one. With indent 2,
    // "a\nb" becomes two lines of four spaces and a letter; "a\n" gives one line and no empty one
    // after it.
    if (nl == std::string::npos) nl = text.size();
    out += pad + "  " + text.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  return out;
}

std::string HostConfig(const std::string& ca_pems, const TestHost& h, const std::string& extra,
                       const std::string& listen, const std::string& pki_extra) {
  std::string y = "pki:\n";
  y += Block("ca", ca_pems, 2);
  y += Block("cert", h.cert_pem, 2);
  y += Block("key", h.key_pem, 2);
  // Has to come before "listen:", or its lines would fall under that section.
  y += pki_extra;
  // Only listen's first line is indented here; further lines bring their own two spaces, as the
  // default's port does.
  y += "listen:\n  " + listen + "\n";
  y += extra;
  return y;
}

}  // namespace korvel::dadaze::engine::testing
