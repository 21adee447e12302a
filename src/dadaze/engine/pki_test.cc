/*
 * Checks ReadPKI and VerifyPeer with CAs and hosts made by the fixture, mostly by comparing exact
 * error texts. The first test runs a table of configurations through Load; the second reads one
 * good state and verifies several certificates against it. Because texts are compared, the tests
 * also pin down which check speaks first when several would fail.
 */
#include "dadaze/engine/pki.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dadaze/engine/testing/fixture.h"

namespace korvel::dadaze::engine::testing {
namespace {

// Folds every outcome into one string, "ok" or the error's text, so that a table row needs a
// single expected value. A YAML error comes back the same way and would show up as a mismatch.
std::string Load(const std::string& text) {
  Result<Node> root = ParseYAML(text);
  if (!root) return root.error().text();
  Result<std::shared_ptr<const PKIState>> st = ReadPKI(*root, Now(), Logger::Discard());
  return st ? "ok" : st.error().text();
}

TEST(PKI, WhatTheOwnCertificateKeyAndPoolMustBe) {
  // The hosts below have networks such as fd00:80::1/64, inside this CA's fd00:80::/32, so the
  // bounds check doesn't get in the way.
  const TestCA ca = MakeCA(31, "ca", {"fd00:80::/32"});
  const TestCA other = MakeCA(32, "other");
  // Valid for 86,400 seconds, one day, and long over.
  const TestCA old =
      MakeCA(33, "old", {}, FromUnixSeconds(1'600'000'000), FromUnixSeconds(1'600'086'400));
  const TestHost h = MakeHost(ca, {.name = "h", .networks = {"fd00:80::1/64"}});
  const TestHost h2 = MakeHost(ca, {.name = "h2", .networks = {"fd00:80::2/64"}});
  // Its hour of validity ended an hour ago, while its issuer is still good, so only the host's own
  // dates can fail.
  const TestHost expired = MakeHost(ca, {.name = "x",
                                         .networks = {"fd00:80::3/64"},
                                         .from = FromUnixSeconds(UnixSeconds(Now()) - 7200),
                                         .until = FromUnixSeconds(UnixSeconds(Now()) - 3600)});
  // Both halves are well formed and come from the same CA; only the match between certificate and
  // key is wrong.
  TestHost wrong_key = h;
  wrong_key.key_pem = h2.key_pem;

  // The certificate and key may also be files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvel-engine-pki-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so the content is on disk before
  // ReadPKI opens the file.
  std::ofstream(dir / "host.crt") << h.cert_pem;
  std::ofstream(dir / "host.key") << h.key_pem;
  const std::string files = "pki:\n" + Block("ca", ca.pem, 2) +
                            "  cert: " + (dir / "host.crt").string() +
                            "\n  key: " + (dir / "host.key").string() + "\n";

  // Some rows leave out settings that ReadPKI wouldn't reach: "no pool" and "a missing file" have
  // no key, since the pool and the certificate are read before it.
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"inline", HostConfig(ca.pem, h, ""), "ok"},
      {"files", files, "ok"},
      {"an expired CA beside a good one", HostConfig(old.pem + ca.pem, h, ""), "ok"},
      {"no pki", "listen: {port: 0}\n", "pki: the section is missing"},
      {"no pool", "pki:\n" + Block("cert", h.cert_pem, 2), "pki.ca: no CA pool is configured"},
      {"only expired CAs", HostConfig(old.pem, h, ""), "pki.ca: no usable CA in the pool"},
      {"a host in the pool", HostConfig(ca.pem + h2.cert_pem, h, ""),
       "pki.ca: entry 2 (\"h2\") isn't a self-signed CA"},
      {"another CA", HostConfig(other.pem, h, ""),
       "pki.cert: certificate isn't signed by a CA of the pool"},
      {"expired", HostConfig(ca.pem, expired, ""),
       "pki.cert: the certificate is valid from " + FormatRFC3339(expired.cert.NotBefore()) +
           " to " + FormatRFC3339(expired.cert.NotAfter())},
      {"blocklisted",
       HostConfig(ca.pem, h, "", "port: 0", "  blocklist: [" + h.fingerprint + "]\n"),
       "pki.cert: the certificate is on the blocklist"},
      {"a blocklisted CA",
       HostConfig(ca.pem, h, "", "port: 0", "  blocklist: [" + ca.fingerprint + "]\n"),
       "pki.cert: the issuing CA is on the blocklist"},
      {"another host's key", HostConfig(ca.pem, wrong_key, ""),
       "pki.key: cert: the private key isn't this certificate's"},
      {"a missing file", "pki:\n" + Block("ca", ca.pem, 2) + "  cert: /nonexistent/host.crt\n",
       "pki.cert: open /nonexistent/host.crt: no such file or directory"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the directory is
  // still removed.
  for (const Case& c : cases) EXPECT_EQ(Load(c.text), c.want) << c.what;
  std::filesystem::remove_all(dir);
}

TEST(PKI, PeerCertificates) {
  const TestCA ca = MakeCA(34, "ca");
  const TestCA other = MakeCA(35, "other");
  const TestHost me = MakeHost(ca, {.name = "me", .networks = {"fd00:81::1/64"}});
  const TestHost peer =
      MakeHost(ca, {.name = "peer", .networks = {"fd00:81::2/64", "10.81.0.2/16"}});
  // Wrong in two ways, signed by a CA outside the pool and blocklisted below, to show which one is
  // reported.
  const TestHost stranger = MakeHost(other, {.name = "s", .networks = {"fd00:81::3/64"}});
  std::shared_ptr<const PKIState> st =
      *ReadPKI(*ParseYAML(HostConfig(ca.pem, me, "", "port: 0",
                                     "  blocklist: [" + stranger.fingerprint + "]\n")),
               Now(), Logger::Discard());
  Result<PeerCert> ok = VerifyPeer(*st, peer.cert.Marshal(), Now());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->issuer, ca.fingerprint);
  EXPECT_EQ(ok->ca_name, "ca");
  // One address for each network, here one IPv6 and one IPv4.
  EXPECT_EQ(ok->vpn_addrs.size(), 2u);
  // The same bytes were accepted above at Now(); only the time has moved, to one second past the
  // end.
  EXPECT_EQ(VerifyPeer(*st, peer.cert.Marshal(), peer.cert.NotAfter() + std::chrono::seconds(1))
                .error()
                .text(),
            "certificate expired");
  EXPECT_EQ(VerifyPeer(*st, stranger.cert.Marshal(), Now()).error().text(),
            "certificate is on the blocklist");
  EXPECT_EQ(VerifyPeer(*st, ca.cert.Marshal(), Now()).error().text(), "certificate is a CA's");
  // One byte short, the encoding must be refused; which error it gives is left open.
  Bytes cut = peer.cert.Marshal();
  cut.pop_back();
  EXPECT_FALSE(VerifyPeer(*st, cut, Now()));
}

}  // namespace
}  // namespace korvel::dadaze::engine::testing
