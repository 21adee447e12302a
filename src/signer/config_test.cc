/*
 * Checks how a FileConfig turns its settings into working parts or into an exact refusal. The
 * tests fill only the fields under study and call one step directly: the transit HTTP client, the
 * escrow store, the TPM opener or the KEK calls. Build is run twice, first without a database for
 * the refusals that come before one is opened, then through a database fixture for the backend and
 * registry settings. Expected errors are compared as whole strings, so a change of wording or of
 * the order of checks shows up here.
 */
#include "signer/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "signer/custody/errors.h"
#include "signer/tpm/testing/pcr.h"
#include "store/testing/fixture.h"

namespace korvel::signer {
namespace {

// Folds a Result into one string, so that a table's single want column can hold either success or
// the error text.
template <class T>
std::string Text(const Result<T>& r) {
  // Only success is looked at, not the value: a Result that holds a null pointer also gives
  // "<ok>", which is why the escrow test builds its own string.
  return r ? "<ok>" : r.error().text();
}

// Plain http passes only for a loopback IP literal, in IPv4 or IPv6 form; "localhost" is refused
// because it is a name. A CA file requires https, and the address is judged before the file: with
// http and a file that holds no certificate, the error is about the address.
TEST(FileConfig, TransitAddressAndCAFile) {
  const korvel::testing::TempDir tmp("korvel-cfg-");
  const std::string& dir = tmp.path();
  std::string empty_ca = dir + "/empty.pem";
  // The file has to exist, so that its case fails on the contents; missing.pem covers the failure
  // to open.
  ASSERT_TRUE(WriteFileDurable(empty_ca, "not a certificate\n"));
  const std::string floor = "signer: custody floor not met: ";
  struct Case {
    std::string addr, ca_file;
    std::string want;  // "<ok>" or the error text
  } cases[] = {
      {"http://127.0.0.1:8200", "", "<ok>"},
      {"http://[::1]:8200", "", "<ok>"},
      {"https://vault.example:8200", "", "<ok>"},
      {"https://vault.example", "", "<ok>"},
      {"http://localhost:8200", "",
       floor + "transit.addr \"http://localhost:8200\" is plain http to a host that isn't a "
               "loopback IP: use https (and transit.ca_file for a private CA)"},
      {"http://10.0.0.1:8200", "",
       floor + "transit.addr \"http://10.0.0.1:8200\" is plain http to a host that isn't a "
               "loopback IP: use https (and transit.ca_file for a private CA)"},
      {"ftp://127.0.0.1", "", floor + "transit.addr \"ftp://127.0.0.1\" isn't http(s)://host:port"},
      {"vault:8200", "", floor + "transit.addr \"vault:8200\" isn't http(s)://host:port"},
      {"", "", floor + "transit.addr \"\" isn't http(s)://host:port"},
      {"http://127.0.0.1:8200", empty_ca,
       floor + "transit.ca_file is set but transit.addr \"http://127.0.0.1:8200\" isn't "
               "https://host:port"},
      {"https://vault.example", empty_ca,
       floor + "transit.ca_file " + empty_ca + " holds no PEM certificate"},
      {"https://vault.example", dir + "/missing.pem",
       floor + "transit.ca_file: open " + dir + "/missing.pem: no such file or directory"},
  };
  for (const auto& c : cases) {
    FileConfig cfg{.transit = {.addr = c.addr, .ca_file = c.ca_file}};
    auto r = cfg.transitHTTP();
    EXPECT_EQ(Text(r), c.want) << c.addr;
    // The exit code depends on the wrapped error, which matching text alone wouldn't prove.
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kErrCustodyFloor)) << c.addr;
    }
  }
}

// An empty auth behaves as "sas": it accepts sas_env and refuses client_id. Setting neither dir
// nor container_url is a success without a store, while setting both is an error. The container
// URL must name a container and carry no query, since the signature comes from the environment.
TEST(FileConfig, EscrowChoices) {
  // The last argument makes setenv replace a value already in the environment, so the outcome
  // doesn't depend on the shell that runs the test.
  setenv("KORVEL_TEST_SAS_SET", "sv=2023&sig=x", 1);
  setenv("KORVEL_TEST_SAS_EMPTY", "", 1);
  const std::string url = "https://acct.blob.core.windows.net/escrow";
  struct Case {
    EscrowConfig escrow;
    std::string want;  // "<ok>", "<none>" or the error text
  } cases[] = {
      {{}, "<none>"},
      {{.dir = "/tmp/x"}, "<ok>"},
      {{.dir = "/tmp/x", .container_url = url}, "signer: escrow names both dir and container_url"},
      {{.container_url = url, .sas_env = "KORVEL_TEST_SAS_SET"}, "<ok>"},
      {{.container_url = url, .auth = "sas", .sas_env = "KORVEL_TEST_SAS_EMPTY"},
       "signer: escrow.auth sas needs sas_env naming a set variable (\"KORVEL_TEST_SAS_EMPTY\" is "
       "empty)"},
      {{.container_url = url, .client_id = "c", .sas_env = "KORVEL_TEST_SAS_SET"},
       "signer: escrow.client_id is for auth managed-identity"},
      {{.container_url = url, .auth = "managed-identity", .client_id = "c"}, "<ok>"},
      {{.container_url = "http://acct.blob.core.windows.net/escrow", .auth = "managed-identity"},
       "signer: escrow.container_url must be https for a bearer token"},
      {{.container_url = url, .auth = "managed-identity", .sas_env = "KORVEL_TEST_SAS_SET"},
       "signer: escrow.auth managed-identity takes no sas_env"},
      {{.container_url = url, .auth = "token"},
       "signer: escrow.auth \"token\" (sas | managed-identity)"},
      {{.container_url = url + "?comp=list", .sas_env = "KORVEL_TEST_SAS_SET"},
       "signer: escrow.container_url \"" + url +
           "?comp=list\" isn't https://<account>.blob.core.windows.net/<container>"},
      {{.container_url = "https://acct.blob.core.windows.net/", .sas_env = "KORVEL_TEST_SAS_SET"},
       "signer: escrow.container_url \"https://acct.blob.core.windows.net/\" isn't "
       "https://<account>.blob.core.windows.net/<container>"},
  };
  for (const auto& c : cases) {
    FileConfig cfg{.escrow = c.escrow};
    auto r = cfg.EscrowStore();
    // Three outcomes are told apart: an error, a store, and a success whose pointer is null.
    std::string got = !r ? r.error().text() : (*r ? "<ok>" : "<none>");
    EXPECT_EQ(got, c.want) << c.escrow.container_url << " " << c.escrow.auth;
  }
}

// These refusals need no database: Build stops at the URL setting, and the other calls never ask
// for one.
TEST(FileConfig, BuildRefusalsInOrder) {
  // A variable set to an empty string is reported just like one that is missing.
  setenv("KORVEL_TEST_NO_DB", "", 1);
  FileConfig unset{.db_url_env = "KORVEL_TEST_NO_DB", .backend = "envelope"};
  EXPECT_EQ(Text(unset.Build(Context())), "signer: KORVEL_TEST_NO_DB is unset");
  FileConfig keyless{.backend = "envelope"};
  EXPECT_EQ(Text(keyless.Build(Context())), "signer: db_url_env is unset");

  // An unknown tpm name is refused whatever the build, but "simulator" depends on what was
  // compiled in, so both outcomes are covered below.
  FileConfig sim{.tpm = "simulator"};
  FileConfig odd{.tpm = "swtpm"};
  EXPECT_EQ(Text(odd.opener()), "signer: unknown tpm \"swtpm\"");
  if (!tpm::SimulatorBuilt()) {
    auto r = sim.opener();
    EXPECT_EQ(Text(r),
              "signer: custody floor not met: the TPM simulator is only in -tags tpmsim test "
              "builds");
  } else {
    EXPECT_TRUE(sim.opener());
  }
  // With the transit backend there is no KEK: creating it succeeds and does nothing, asking
  // whether it exists gives false, and asking for the handle is an error.
  FileConfig transit_cfg{.backend = "transit"};
  EXPECT_TRUE(transit_cfg.InitKEK());
  EXPECT_FALSE(transit_cfg.KEKExists());
  EXPECT_EQ(Text(transit_cfg.KEK()), "signer: the KEK is the envelope backend's");
}

// Build opens the database first, so the backend and registry refusals are
// checked against a real one.
class BuildTest : public store::testing::DatabaseTest {};

// The case with both allocator and registry has "!" as its registry root, yet the error is about
// the pair, so that conflict is found before the root is decoded.
TEST_F(BuildTest, BackendAndRegistrySettings) {
  setenv("KORVEL_TEST_SIGNER_DB_URL", db().signer_url.c_str(), 1);
  const std::string floor = "signer: custody floor not met: ";
  // 43 base64url characters carry 258 bits, which is 32 bytes and two spare bits. The refused
  // roots have 41 and 45 characters; each leaves one character over after groups of four, which no
  // unpadded base64 text can have.
  const std::string root32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes
  struct Case {
    FileConfig cfg;
    std::string want;
  } cases[] = {
      {{.backend = "devsigner"},
       floor + "backend \"devsigner\" (release builds have envelope and transit only)"},
      {{.backend = ""}, floor + "backend \"\" (release builds have envelope and transit only)"},
      {{.backend = "envelope", .pcr_map = "/nonexistent/map.json"},
       floor + "pcr map: open /nonexistent/map.json: no such file or directory"},
      {{.backend = "transit",
        .transit = {.addr = "http://127.0.0.1:8200"},
        .allocator = RegistryConfig{.root_pub = root32},
        .registry = RegistryConfig{.root_pub = "!"}},
       "signer config: registry is for a signer that isn't the allocator (the allocator holds the "
       "root)"},
      {{.backend = "transit",
        .transit = {.addr = "http://127.0.0.1:8200"},
        .registry = RegistryConfig{.root_pub = root32.substr(0, 41)}},
       "signer config: registry.root_pub must be a base64url Ed25519 public key"},
      {{.backend = "transit",
        .transit = {.addr = "http://127.0.0.1:8200"},
        .registry = RegistryConfig{.root_pub = root32 + "AA"}},
       "signer config: registry.root_pub must be a base64url Ed25519 public key"},
      {{.backend = "transit",
        .transit = {.addr = "http://127.0.0.1:8200"},
        .registry = RegistryConfig{.root_pub = root32, .delegations = {"d1", "d2"}}},
       "<ok>"},
      {{.backend = "transit",
        .transit = {.addr = "http://127.0.0.1:8200"},
        .allocator = RegistryConfig{.root_pub = root32, .rollovers = {"r1"}}},
       "<ok>"},
  };
  // The loop variable isn't const because each case still needs the name of the variable that
  // holds the fixture's URL.
  for (auto& c : cases) {
    c.cfg.db_url_env = "KORVEL_TEST_SIGNER_DB_URL";
    auto s = c.cfg.Build(Context());
    EXPECT_EQ(Text(s), c.want) << c.cfg.backend;
    // A refused Build gives no service to inspect or close.
    if (!s) continue;
    // The accepted cases set either registry or allocator, and the else branch relies on that: an
    // accepted case with neither would fail on Alloc.
    if (c.cfg.registry) {
      ASSERT_TRUE((*s)->Registry);
      EXPECT_EQ((*s)->Registry->Root.Raw, Bytes(32, 0));
      // Delegations arrive as the bytes of the configured text, in the order listed; Build accepts
      // "d1" without parsing it.
      EXPECT_EQ((*s)->Registry->Delegations, (std::vector<Bytes>{ToBytes("d1"), ToBytes("d2")}));
      EXPECT_FALSE((*s)->Cfg.Allocator);
    } else {
      ASSERT_TRUE((*s)->Alloc);
      EXPECT_TRUE((*s)->Cfg.Allocator);
      EXPECT_EQ((*s)->Alloc->Rollovers, std::vector<Bytes>{ToBytes("r1")});
    }
    (*s)->DB->Close();
  }
}

}  // namespace
}  // namespace korvel::signer
