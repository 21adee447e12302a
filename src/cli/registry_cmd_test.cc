/*
 * Runs the registry commands against a loopback registry and checks the exit code, the JSON answer
 * and the files left behind. The RegistryTool fixture builds a small log in SetUp, and its Run
 * calls runRegistry directly with the registry's URL added. Tests that change the log do so under
 * reg.Lock() in a block of their own that ends before the next Run. Expected values are mostly
 * derived from the fixture's heads, root and shas rather than written out. The last test needs no
 * registry: it calls checkReserve on a state made by hand.
 */
#include "cli/registry_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "cli/test_cli_fixture.h"
#include "cli/test_output.h"
#include "core/registry/testing/registry_server.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/statement.h"
#include "registry/testing/log.h"

namespace korvel::cli {
namespace registry_cmd_test {

using registry::testing::Payload;
using testing::Ran;

// The same instant as the timestamp text in the payload CA returns, so the two have to change
// together.
const Time kCANow = FromUnixSeconds(1'800'000'000);

// A self-signed CA over the org's range, routing the unsafe networks given.
registry::CAPayload CA(const std::string& network, std::vector<std::string> unsafe, uint8_t seed) {
  dadaze::cert::Details d;
  d.name = "org CA";
  d.networks = {*IPPrefix::Parse(network)};
  for (const std::string& u : unsafe) d.unsafe_networks.push_back(*IPPrefix::Parse(u));
  d.is_ca = true;
  // Valid from a day before kCANow to 365 days after it.
  d.not_before = kCANow - std::chrono::hours(24);
  d.not_after = kCANow + std::chrono::hours(24 * 365);
  std::string pem =
      dadaze::cert::testing::SelfSigned(d, dadaze::cert::testing::SoftKey::Ed25519(seed))
          .MarshalPEM();
  // The fingerprint comes from the PEM parsed back, so it belongs to the very certificate the
  // payload carries.
  return registry::CAPayload{dadaze::cert::ParsePEM(pem)->cert.Fingerprint(),
                             "CURVE25519",
                             {network},
                             "2027-01-15T08:00:00Z",
                             pem};
}

// The loopback registry: the parent block fd00::/8 with the NAT region
// reserved, acme (org_a) holding fd14:4fb8:20::/48 with three CAs (one
// routing nothing unsafe, one a /64 inside the NAT region, one the whole
// region), and beta (org_b) with no allocation.
class RegistryTool : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.Genesis(true);
    auto lock = reg.Lock();
    auto& log = reg.log;
    // The org's statement goes in before the allocation and the CAs that name it.
    log.Append(log.OrgStatement("org_a", "acme"));
    log.Append(log.Next(registry::kTypeAllocation, "org_a",
                        Payload(registry::AllocationPayload{"fd14:4fb8:20::/48"})));
    for (auto [unsafe, seed] : std::vector<std::pair<std::vector<std::string>, uint8_t>>{
             {{}, 11}, {{"fd14:4fbb:fff0:1::/64"}, 12}, {{"fd14:4fbb:fff0::/44"}, 13}}) {
      registry::CAPayload ca = CA("fd14:4fb8:20::/48", unsafe, seed);
      // Keyed by seed, so a test can pick a CA by its unsafe networks: 11 has none, 12 the /64, 13
      // the /44.
      shas[seed] = ca.ca_sha;
      log.Append(log.Next(registry::kTypeCA, "org_a", Payload(ca)));
    }
    log.Append(log.OrgStatement("org_b", "beta"));
    root = B64UrlEncode(log.root->Public().Raw);
    // gseq counts from 0, so the head's gseq is one less than the number of entries: ten entries
    // would give 9.
    heads = static_cast<int64_t>(log.entries.size()) - 1;
  }

  // Appends --url after the given words, so a case can't end in a flag that lacks its value.
  // Mirror runs pass false and so name no registry at all.
  Ran Run(Words words, bool with_url = true) {
    if (with_url) words.insert(words.end(), {"--url", reg.url});
    return testing::run([&](std::FILE* o, std::FILE* e) { return runRegistry(words, o, e); });
  }
  // The registry's page counter, read under its lock. Comparing it before and after a run tells
  // whether the log was fetched.
  int Pages() {
    auto lock = reg.Lock();
    return reg.pages;
  }

  core::testing::FakeRegistry reg;
  std::string root;
  int64_t heads = 0;
  std::map<uint8_t, std::string> shas;
  testing::Scratch dir;
};

}  // namespace registry_cmd_test

using namespace registry_cmd_test;

// Covers the refusals: no words, a bad root key, a bad verb or argument, and an unknown flag.
TEST_F(RegistryTool, UsageRootAndVerbChecks) {
  Ran none = Run({}, false);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "usage: korvel registry show <handle>|verify|mirror|check-reserve --url <registry> "
            "(or --mirror <dir>) --root <b64 root pub>\n");

  ::unsetenv("KORVEL_ROOT_PUB");
  // The variable is cleared first because it is the default of --root; if it were set, the bare
  // "verify" would get a key. The other bad roots are one with padding added and one of 31 bytes
  // instead of 32. The cases marked true show that the verb and its own flags are judged only
  // after the registry was read.
  struct Case {
    Words words;
    int code;
    std::string error;
    bool fetched;  // the registry was read before the answer
  } cases[] = {
      {{"verify"}, 1, "--root must be the base64url Ed25519 root key", false},
      {{"verify", "--root", root + "="}, 1, "--root must be the base64url Ed25519 root key", false},
      {{"verify", "--root", B64UrlEncode(std::string(31, 'k'))},
       1,
       "--root must be the base64url Ed25519 root key",
       false},
      {{"frob", "--root", root}, 1, "unknown verb \"frob\"", true},
      {{"mirror", "--root", root}, 1, "--out is required", true},
      {{"show", "nobody", "--root", root}, 4, "no such org", true},
      // Flags before the handle: no handle at all.
      {{"show", "--url", reg.url, "--root", root, "acme"}, 4, "no such org", true},
      {{"check-reserve", "--root", root, "--prefix", "10.0.0.0/8"},
       1,
       "--prefix must be a canonical IPv6 prefix",
       true},
      {{"check-reserve", "--root", root, "--prefix", "fd14:4fbb:fff0::1/44"},
       1,
       "--prefix must be a canonical IPv6 prefix",
       true},
      {{"check-reserve", "--root", root, "--prefix", "nope"},
       1,
       "--prefix must be a canonical IPv6 prefix",
       true},
  };
  for (const Case& c : cases) {
    int before = Pages();
    Ran r = Run(c.words);
    std::string name = c.words[0] + " " + c.error;
    EXPECT_EQ(r.code, c.code) << name;
    // Compares the whole object, so an extra member would fail too. Object equality ignores member
    // order, which is why the raw text is checked next.
    EXPECT_EQ(r.answer(), (boost::json::object{{"error", c.error}, {"ok", false}})) << name;
    EXPECT_TRUE(r.out.starts_with("{\n  \"error\": ")) << r.out;
    // Only growth is tested: paging goes on until an empty reply, so one fetch asks for more than
    // one page.
    EXPECT_EQ(Pages() > before, c.fetched) << name;
  }

  Ran badFlag = Run({"verify", "--nope"});
  EXPECT_EQ(badFlag.code, 1);
  // A flag error is told on err alone; runRegistry returns before it writes any JSON.
  EXPECT_EQ(badFlag.out, "");
  EXPECT_NE(badFlag.err.find("nope"), std::string::npos) << badFlag.err;
}

TEST_F(RegistryTool, ShowAndVerify) {
  Ran show = Run({"show", "acme", "--root", root});
  ASSERT_EQ(show.code, 0) << show.out;
  auto a = show.answer();
  EXPECT_EQ(a.at("ok"), true);
  // The answer's head is the last entry SetUp appended.
  EXPECT_EQ(a.at("head").at("gseq"), heads);
  EXPECT_EQ(a.at("org").at("id"), "org_a");
  EXPECT_EQ(a.at("org").at("allocation"), "fd14:4fb8:20::/48");
  EXPECT_TRUE(show.out.starts_with("{\n  \"head\": {")) << show.out;

  // The same through the client's dispatcher.
  testing::Outcome viaCLI =
      testing::Exec({"registry", "show", "acme", "--url", reg.url, "--root", root});
  EXPECT_EQ(viaCLI.code, 0) << viaCLI.out;
  // Equal text, not just equal JSON: the dispatcher adds nothing to the output.
  EXPECT_EQ(viaCLI.out, show.out);

  ::setenv("KORVEL_ROOT_PUB", root.c_str(), 1);
  // No --root here: the key comes from the environment, which is read at each run. The variable is
  // cleared right after so that it can't reach other tests.
  Ran verify = Run({"verify"});
  ::unsetenv("KORVEL_ROOT_PUB");
  ASSERT_EQ(verify.code, 0) << verify.out;
  auto v = verify.answer();
  EXPECT_EQ(v.at("orgs"), 2);
  // Without problems verify answers null, not an empty list.
  EXPECT_TRUE(v.at("problems").is_null()) << verify.out;
  EXPECT_EQ(v.at("head").at("gseq"), heads);

  // Another root: the fold fails, exit 1.
  Ran other = Run({"verify", "--root", B64UrlEncode(std::string(32, 'k'))});
  // 32 letters pass the length check, so the refusal comes from the fold. Nothing is pinned, hence
  // 1 and not 5.
  EXPECT_EQ(other.code, 1) << other.out;
  EXPECT_EQ(other.answer().at("ok"), false);
}

// The statements are fetched several at once, yet the failure reported is
// the one a walk through the entries in order meets first: a missing
// statement before an unreadable entry, the lower of two missing ones.
TEST_F(RegistryTool, TheFirstFailureInEntryOrderIsReported) {
  std::vector<std::string> hashes;
  {
    // The hashes are taken before any case damages the log, as an entry replaced by "{}" no longer
    // gives one.
    auto lock = reg.Lock();
    for (const std::string& raw : reg.log.entries)
      hashes.push_back(registry::ParseEntry(raw)->E.statement);
  }
  // The cases reach up to index 6, so a shorter log would make them index past the end.
  ASSERT_GE(hashes.size(), 8u);
  auto missing = [&](size_t i) {
    return fmt::format("GET /v1/registry/statements/{}: HTTP 404", hashes[i]);
  };
  // With 6 and 2 gone, index 2 is handed out before 6, so its failure is always recorded and the
  // ordered walk meets it first. With entry 5 unreadable, only statements 0 to 4 are requested: a
  // missing 2 is found among them and wins, while a missing 6 is never asked for and the parse
  // error is reported.
  struct Case {
    std::string name;
    std::vector<size_t> gone;  // entries whose statement the registry lacks
    std::optional<size_t> unreadable;
    std::string error;  // "" : ParseEntry's own refusal of "{}"
  } cases[] = {
      {"two missing statements", {6, 2}, std::nullopt, missing(2)},
      {"a missing statement before an unreadable entry", {2}, 5, missing(2)},
      {"an unreadable entry before a missing statement", {6}, 5, ""},
  };
  for (const Case& c : cases) {
    // A copy of the log from before the damage, put back at the end so that each case starts from
    // the full log.
    registry::testing::Log kept;
    {
      auto lock = reg.Lock();
      kept = reg.log;
      for (size_t i : c.gone) reg.log.statements.erase(hashes[i]);
      if (c.unreadable) reg.log.entries[*c.unreadable] = "{}";
    }
    Ran r = Run({"verify", "--root", root});
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
    // Asks ParseEntry for its own message, so the test doesn't depend on the wording.
    std::string want = c.error.empty() ? registry::ParseEntry("{}").error().text() : c.error;
    EXPECT_EQ(r.error(), want) << c.name;
    auto lock = reg.Lock();
    reg.log = kept;
  }
}

// Follows one pin file through its creation, an unchanged head, a longer log, three conflicts, and
// content or a path that can't be used.
TEST_F(RegistryTool, PinFile) {
  std::string pin = dir.At("pin.json");
  Ran first = Run({"verify", "--root", root, "--pin", pin});
  ASSERT_EQ(first.code, 0) << first.out;
  struct stat sb {};
  ASSERT_EQ(::stat(pin.c_str(), &sb), 0);
  // Only the owner may read or write the pin file.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto pinned = json::Parse(*ReadFile(pin))->as_object();
  EXPECT_EQ(pinned.at("gseq"), heads);
  // The hash of the entry at gseq heads. It stays that one after the log grows below, and the
  // cases use it.
  std::string head_hash(pinned.at("hash").as_string());
  EXPECT_EQ(pinned.at("roots").at("kids").as_array().size(), 1u);
  EXPECT_EQ(pinned.at("roots").at("kids").at(0).as_string(), reg.log.root->Public().Kid());

  // A second run with the same head passes; a new entry moves the pin on.
  ASSERT_EQ(Run({"verify", "--root", root, "--pin", pin}).code, 0);
  {
    auto lock = reg.Lock();
    reg.log.Append(reg.log.OrgStatement("org_c", "gamma"));
  }
  // show moves the pin just as verify does, since both pass through foldPinned.
  ASSERT_EQ(Run({"show", "gamma", "--root", root, "--pin", pin}).code, 0);
  EXPECT_EQ(json::Parse(*ReadFile(pin))->as_object().at("gseq"), heads + 1);

  std::string kid = reg.log.root->Public().Kid();
  // The log's head is now heads + 1. The first pin has a wrong hash one entry below that head,
  // which only a look into the log can find. The second is eight entries beyond the head. The
  // third pins two root key ids where the registry's chain has one; its hash isn't that of entry 0
  // either, so the expected error shows that the root chain is judged first.
  struct Case {
    std::string pin;
    std::string error_start;
  } cases[] = {
      {"{\"gseq\":" + std::to_string(heads) + ",\"hash\":\"" + std::string(64, 'a') + "\"}",
       "registry: FORK: a conflicting head for a gseq already pinned"},
      {"{\"gseq\":" + std::to_string(heads + 9) + ",\"hash\":\"" + head_hash + "\"}",
       "registry: the chain's head is below the pinned checkpoint"},
      {"{\"gseq\":0,\"hash\":\"" + head_hash + "\",\"roots\":{\"kids\":[\"" + kid +
           "\",\"another\"]}}",
       "registry: allocator delegation doesn't verify through the root: protocol: root chain: "
       "behind or conflicting with the pinned chain"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the pin file, so none depends on the one before.
    ASSERT_TRUE(WriteFileDurable(pin, c.pin, 0600));
    Ran r = Run({"verify", "--root", root, "--pin", pin});
    EXPECT_EQ(r.code, 5) << c.pin << "\n" << r.out;
    EXPECT_EQ(r.answer().at("ok"), false);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // A refused run leaves the pin as it was: it is rewritten only after the fold and the
    // comparison pass.
    EXPECT_EQ(*ReadFile(pin), c.pin);
  }

  // Content that isn't a pin, and a pin that can't be written.
  ASSERT_TRUE(WriteFileDurable(pin, "[1]", 0600));
  // Valid JSON of the wrong shape is an error, not a missing pin, so the run doesn't go on
  // unpinned.
  Ran notPin = Run({"verify", "--root", root, "--pin", pin});
  EXPECT_EQ(notPin.code, 1);
  EXPECT_TRUE(notPin.error().starts_with("pin file " + pin + ": ")) << notPin.error();
  std::string nowhere = dir.At("gone/pin.json");
  // The folder "gone" doesn't exist, so reading finds no pin and the run starts like a first one.
  // The fold passes and only the write at the end fails, which still fails the command.
  Ran unwritable = Run({"verify", "--root", root, "--pin", nowhere});
  EXPECT_EQ(unwritable.code, 1) << unwritable.out;
  EXPECT_TRUE(unwritable.error().starts_with("pin file " + nowhere + ": ")) << unwritable.error();
}

// Writes a mirror, reads it back without the registry, then damages it one file at a time. The
// damage stays, so the order of the steps matters.
TEST_F(RegistryTool, MirrorWrittenAndRead) {
  std::string out = dir.At("mirror");
  Ran m = Run({"mirror", "--root", root, "--out", out});
  ASSERT_EQ(m.code, 0) << m.out;
  // The number of entries, one more than the head's gseq.
  EXPECT_EQ(m.answer().at("entries"), heads + 1);
  EXPECT_TRUE(std::filesystem::exists(out + "/entries/0.json"));
  EXPECT_TRUE(std::filesystem::exists(out + "/checkpoint.json"));
  // Again into the same folder: the unchangeable files hold the same bytes.
  ASSERT_EQ(Run({"mirror", "--root", root, "--out", out}).code, 0);

  Ran fromMirror = Run({"verify", "--root", root, "--mirror", out}, false);
  ASSERT_EQ(fromMirror.code, 0) << fromMirror.out;
  // The same head from the folder as from the registry, so the mirror lost nothing the fold needs
  // for it.
  EXPECT_EQ(fromMirror.answer().at("head"), m.answer().at("head"));
  EXPECT_EQ(fromMirror.answer().at("orgs"), 2);

  // An entry that differs from the folder's is refused file by file.
  ASSERT_TRUE(WriteFileDurable(out + "/entries/1.json", "{}"));
  // The registry's entry 1 no longer matches the file, and the write is refused instead of
  // replacing it.
  Ran clash = Run({"mirror", "--root", root, "--out", out});
  EXPECT_EQ(clash.code, 1);
  EXPECT_NE(clash.error().find("mirror: an immutable file holds different bytes"),
            std::string::npos)
      << clash.error();

  std::filesystem::remove(out + "/rollovers.json");
  Ran old = Run({"verify", "--root", root, "--mirror", out}, false);
  // Entry 1 is still "{}" here, but readMirror loads the two list files first, so the missing
  // rollovers.json is what gets reported.
  EXPECT_EQ(old.code, 1);
  EXPECT_TRUE(old.error().starts_with("mirror: ")) << old.error();
  EXPECT_TRUE(old.error().ends_with(" (a mirror written before NAT64-2 has none: mirror it again)"))
      << old.error();
  ASSERT_TRUE(WriteFileDurable(out + "/rollovers.json", "{}"));
  Ran notList = Run({"verify", "--root", root, "--mirror", out}, false);
  // The file exists and is valid JSON, but an object instead of a list, so the error names the
  // file and doesn't suggest a new mirror.
  EXPECT_TRUE(notList.error().starts_with("mirror rollovers.json: ")) << notList.error();
}

TEST_F(RegistryTool, CheckReserve) {
  // The NAT region is reserved exactly and holds no allocation.
  Ran nat = Run({"check-reserve", "--root", root});
  // No --prefix is given, so the default region is checked.
  ASSERT_EQ(nat.code, 0) << nat.out;
  auto r = nat.answer();
  EXPECT_EQ(r.at("ok"), true);
  EXPECT_EQ(r.at("region"), "fd14:4fbb:fff0::/44");
  EXPECT_EQ(r.at("already_reserved"), true);
  EXPECT_TRUE(r.at("allocated_inside").as_array().empty());
  EXPECT_TRUE(r.at("reserved_overlaps").as_array().empty());
  // Left out when empty, unlike the null that verify gives.
  EXPECT_FALSE(r.contains("problems"));
  std::map<std::string, bool> refuses;
  for (const auto& ca : r.at("ca_report").as_array()) {
    EXPECT_EQ(ca.at("org"), "org_a");
    EXPECT_EQ(ca.at("handle"), "acme");
    refuses[std::string(ca.at("ca_sha").as_string())] = ca.at("refuses_nat").as_bool();
  }
  // CA 11 lists no unsafe networks and so accepts the region; 12 has only a /64, too narrow for
  // the /44; 13 lists the region itself.
  EXPECT_EQ(refuses,
            (std::map<std::string, bool>{{shas[11], false}, {shas[12], true}, {shas[13], false}}));

  // A range holding acme's allocation and, inside it, the NAT region.
  Ran wide = Run({"check-reserve", "--root", root, "--prefix", "fd14::/16"});
  // The /16 contains both the allocation and the reserved /44; either alone would give exit code
  // 5.
  EXPECT_EQ(wide.code, 5) << wide.out;
  auto w = wide.answer();
  EXPECT_EQ(w.at("ok"), false);
  EXPECT_EQ(w.at("already_reserved"), false);
  ASSERT_EQ(w.at("allocated_inside").as_array().size(), 1u);
  EXPECT_EQ(
      w.at("allocated_inside").at(0),
      (boost::json::object{{"prefix", "fd14:4fb8:20::/48"}, {"org", "org_a"}, {"handle", "acme"}}));
  EXPECT_EQ(w.at("reserved_overlaps"), (boost::json::array{"fd14:4fbb:fff0::/44"}));
  // A CA whose unsafe network lies in the region refuses it; one that
  // covers the region does not.
  for (const auto& ca : w.at("ca_report").as_array())
    if (ca.at("ca_sha").as_string() == shas[13]) {
      // The region is now a /16, and the CA's /44 is too narrow to cover it (44 > 16), so the CA
      // that accepted the default region refuses this one.
      EXPECT_EQ(ca.at("refuses_nat"), true);
    }

  // An allocation alone, with no reserved prefix near it, is enough to
  // refuse the region.
  Ran taken = Run({"check-reserve", "--root", root, "--prefix", "fd14:4fb8::/32"});
  // fd14:4fb8::/32 holds acme's /48, while the reserved region starts with fd14:4fbb and lies
  // outside it.
  EXPECT_EQ(taken.code, 5) << taken.out;
  auto t = taken.answer();
  EXPECT_EQ(t.at("ok"), false);
  EXPECT_TRUE(t.at("reserved_overlaps").as_array().empty()) << taken.out;
  ASSERT_EQ(t.at("allocated_inside").as_array().size(), 1u) << taken.out;
  EXPECT_EQ(t.at("allocated_inside").at(0).at("org"), "org_a");
}

TEST(CheckReserveCA, UnreadableCertificate) {
  registry::State st;
  registry::OrgState org{.id = "org_x", .handle = "x"};
  // Two CAs with the same unreadable text, one active and one retired. Only the active one may
  // show up in the report.
  org.cas["00"] = registry::CAState{.ca_sha = "00", .pem = "not a pem"};
  org.cas["01"] = registry::CAState{.retired = true, .ca_sha = "01", .pem = "not a pem"};
  st.orgs["org_x"] = org;
  // This org isn't in st.orgs, so its handle can't be looked up and stays empty.
  st.allocated["fd14:4fb8:30::/48"] = "org_gone";
  ReserveReport r = checkReserve(st, *IPPrefix::Parse("fd14:4fb8::/32"));
  ASSERT_EQ(r.CAReport.size(), 1u);
  EXPECT_TRUE(r.CAReport[0].refuses_nat);
  EXPECT_EQ(r.CAReport[0].error, dadaze::cert::ParsePEM("not a pem").error().text());
  ASSERT_EQ(r.AllocatedInside.size(), 1u);
  EXPECT_EQ(r.AllocatedInside[0].handle, "");
  // The allocation inside the region causes this, not the unreadable certificate, which is only
  // reported.
  EXPECT_FALSE(r.OK);
}

}  // namespace korvel::cli
