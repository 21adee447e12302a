// The predecessor verb set: its ten rows, decodeKey, the checks each run
// makes before the import seam (and the seam's refusal while no import is
// built), the reports of an in-test import through the operator socket, the
// operator-only rows refused to an Owner and the Owner rows open to one
// over the remote listener, and the bridge verbs on real rows.
#include "adminapi/verbs_v0.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "adminapi/importv0.h"
#include "adminapi/test_remote_fixture.h"
#include "base/encoding.h"
#include "core/service/errors.h"
#include "protocol/keys.h"

namespace korvel::adminapi {
namespace verbs_v0_test {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

// Flattens each row to "key|role|flags|arguments", where W means write, D dry run and ! a required
// argument, then compares the list in order. The org argument shows up in org rows although
// v0Verbs never names it, because OrgVerb adds it.
TEST(V0Verbs, TheTenRows) {
  std::vector<std::string> rows;
  for (const Verb& v : v0Verbs()) {
    std::vector<std::string> args;
    for (const adminclient::Arg& a : v.args)
      args.push_back(fmt::format("{}:{}{}", a.name, a.type, a.required ? "!" : ""));
    rows.push_back(fmt::format("{}|{}|{}{}|{}", v.Key(), v.role, v.write ? "W" : "",
                               v.dry_run ? "D" : "", fmt::join(args, " ")));
    // None of these rows may use the bootstrap, batch or step-up exemption fields. The check
    // doesn't end the loop on failure, and the key in the message tells which row broke it.
    EXPECT_TRUE(!v.bootstrap && !v.batch && v.step_up_exempt.empty() && v.OperatorWhy.empty() &&
                !v.ExemptIf && !v.BatchIf)
        << v.Key();
  }
  // Neighbouring literals without a comma form one entry, so the import row spans two source
  // lines. Leaving out a comma between rows would merge them and fail the comparison.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "import v0|operator|WD|source:string org-handle:string! v6-prefix:string "
                      "verify:bool shadow:bool",
                      "trust prepare-legacy|owner|W|org:string! root-pub:string! urls:list!",
                      "trust import-signed|owner|W|org:string! envelope:json!",
                      "device handoff|admin|W|org:string! cohort:string! allow-pending:bool "
                      "cancel:bool",
                      "org detach|operator|W|org:string!",
                      "bridge identity|operator|W|name:string! pub:string! orgs:list!",
                      "bridge mode|operator|W|org:string! mode:string!",
                      "bridge resume|operator|W|org:string!",
                      "bridge tech-issuer|owner|W|org:string! issuer:string! audiences:list! "
                      "role:string! role-claim:string tenant:string",
                      "bridge writeback-end|owner|W|org:string!",
                  }));
}

// Runs decodeKey over both spellings and over near misses that differ in padding, alphabet or
// length.
TEST(V0Verbs, DecodeKey) {
  const Bytes key(32, 0xab);
  const std::string hex = HexEncode(key);
  // 64 hex digits that are also base64url (48 bytes that way): hex wins.
  const std::string both(64, 'a');
  const std::string b64 = B64UrlEncode(key);
  // Pins the unpadded form: 32 bytes are ten groups of three, giving 40 characters, plus two bytes
  // giving 3 more. With that settled, adding "=" below really makes a padded text.
  ASSERT_EQ(b64.size(), 43u);
  // The words before the colon come from the refusal error's own text; decodeKey supplies the
  // rest.
  const std::string refused = "refused by policy: the key must be 32 bytes, base64url or hex";
  // want holds the hex of the expected key or the full error text, so one string comparison serves
  // both outcomes.
  struct Case {
    std::string name, text, want;
  };
  // The upper-case entry expects lower-case digits because the decoded bytes are encoded again
  // before the comparison. Cutting two digits from the hex removes one whole byte, so that text is
  // still valid hex and fails on length; the 33-byte entry does the same for base64url.
  const std::vector<Case> cases{
      {"lower hex", hex, hex},
      {"upper hex", std::string(64, 'A'), both},
      {"hex that is also base64url", both, both},
      {"base64url", b64, hex},
      {"padded", b64 + "=", refused},
      {"standard alphabet padded", StdB64Encode(key), refused},
      {"31 bytes of hex", hex.substr(2), refused},
      {"33 bytes of base64url", B64UrlEncode(Bytes(33, 1)), refused},
      {"empty", "", refused},
  };
  for (const Case& tc : cases) {
    Result<Bytes> got = decodeKey(tc.text);
    EXPECT_EQ(got ? HexEncode(*got) : got.error().text(), tc.want) << tc.name;
  }
}

// Fixed reports, and what each call was given.
class FixedImport final : public ImportService {
 public:
  // Writes an absent prefix as "-" and names the mode after dry_run, so a test can see from the
  // report and from the recorded call whether both values came through.
  ImportAnswer Import(const Context&, std::string_view source, std::string_view handle,
                      const std::optional<IPPrefix>& v6, bool dry_run,
                      std::string_view actor) override {
    calls.push_back(fmt::format("import {} {} {} {} {}", source, handle, v6 ? v6->String() : "-",
                                dry_run, actor));
    return {.report = boost::json::object{{"ok", true}, {"mode", dry_run ? "dry-run" : "import"}},
            .err = Ok()};
  }
  // Gives "ok" false with no error: a failed parity check is a finding inside a report, and the
  // caller must still receive that report.
  ImportAnswer Verify(const Context&, std::string_view source, std::string_view handle) override {
    calls.push_back(fmt::format("verify {} {}", source, handle));
    return {.report = boost::json::object{{"ok", false}, {"mode", "verify"}}, .err = Ok()};
  }
  // Records the id, which shows that the run resolved the handle before calling.
  ImportAnswer Shadow(const Context&, const OrgID& org) override {
    calls.push_back(fmt::format("shadow {}", org));
    return {.report = boost::json::object{{"ok", false}, {"mode", "shadow"}}, .err = Ok()};
  }
  // The time is left out of the record because it differs from run to run. The root is recorded as
  // hex, whichever spelling the caller sent.
  Result<boost::json::value> PrepareLegacy(const Context&, const OrgID& org,
                                           std::span<const uint8_t> root,
                                           const std::vector<std::string>& urls, Time,
                                           std::string_view actor) override {
    calls.push_back(
        fmt::format("prepare {} {} {} {}", org, HexEncode(root), fmt::join(urls, ","), actor));
    return boost::json::value(boost::json::object{{"org", std::string(org)}, {"epoch", 1}});
  }
  // Returns the bare epoch; the run builds the JSON object around it.
  Result<int64_t> ImportSigned(const Context&, const OrgID& org, std::string_view envelope, Time,
                               std::string_view actor) override {
    calls.push_back(fmt::format("signed {} {} {}", org, envelope, actor));
    return 1;
  }
  // Returns a report and an error together, to show what the caller sees when both are present.
  ImportAnswer Handoff(const Context&, const OrgID& org, std::string_view cohort,
                       bool allow_pending, bool cancel, std::string_view actor) override {
    calls.push_back(
        fmt::format("handoff {} {} {} {} {}", org, cohort, allow_pending, cancel, actor));
    return {.report = boost::json::object{{"ok", false}, {"marked", 0}},
            .err = Fail(core::Refusef("no device in the cohort"))};
  }
  // One line for each call in call order, with the arguments in the order the method takes them.
  // It grows until a test clears it.
  std::vector<std::string> calls;
};

// Gives each test a seeded org with a v0_orgs row in state bridged, the row the bridge verbs work
// on.
class V0VerbsDB : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it has to be checked
    // before the seeding below uses the fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    // Doubled braces are fmt's escape, so the three JSON columns each receive {}.
    Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state) VALUES ('{}', 'slug', 'sha', now(), 'tag', '{{}}', '{{}}', '{{}}', "
        "'bridged')",
        org));
    handle = HandleOf(ParsedOrg(org));
  }
  // Sends one verb as the operator, opening the socket at first use and keeping it for later
  // calls. If the exchange itself fails, the failure is recorded and an empty Response returned,
  // so the test goes on without reading a missing answer.
  Response Socket(const std::string& noun, const std::string& verb, Args args, bool dry = false) {
    if (!remote.op) remote.OpenOperatorSocket();
    adminclient::Request req{.args = std::move(args), .dry_run = dry};
    auto got = remote.Send(*remote.op, "POST", fmt::format("/v1/admin/{}/{}", noun, verb),
                           json::Marshal(req));
    EXPECT_TRUE(got);
    return got ? remote.Answer(*got) : Response{};
  }
  // The org's id and its handle, both as text. The tests use them in turn, since the org argument
  // takes either.
  std::string org, handle;
};

// No import service is installed here, so a case that passes the run's own checks ends in "isn't
// built in this build". That message therefore proves the checks let the input through, while a
// refusal proves they stopped it first.
TEST_F(V0VerbsDB, ChecksBeforeTheImportSeam) {
  const std::string key = HexEncode(Bytes(32, 7));
  struct Case {
    std::string noun, verb;
    Args args;
    std::string want;
  };
  // Several cases come in pairs that differ in one input: import with and without a source, shadow
  // with an unknown and a known handle, the root key with and without a trailing "=". The verify
  // case without a source shows that this flag doesn't lift the need for one.
  const std::vector<Case> cases{
      {"import",
       "v0",
       {{"org-handle", S(handle)}},
       "refused by policy: --source (the export directory) is required"},
      {"import",
       "v0",
       {{"org-handle", S(handle)}, {"verify", J("true")}},
       "refused by policy: --source (the export directory) is required"},
      {"import",
       "v0",
       {{"org-handle", S(handle)}, {"source", S("/x")}, {"v6-prefix", S("fd00::")}},
       "refused by policy: --v6-prefix: netip.ParsePrefix(\"fd00::\"): no '/'"},
      {"import",
       "v0",
       {{"org-handle", S(handle)}, {"source", S("/x")}},
       "core: Import isn't built in this build"},
      {"import",
       "v0",
       {{"org-handle", S(handle)}, {"source", S("/x")}, {"verify", J("true")}},
       "core: Verify isn't built in this build"},
      {"import", "v0", {{"org-handle", S("nosuchhandle")}, {"shadow", J("true")}}, "not found"},
      {"import",
       "v0",
       {{"org-handle", S(handle)}, {"shadow", J("true")}},
       "core: Shadow isn't built in this build"},
      {"trust",
       "prepare-legacy",
       {{"org", S(org)}, {"root-pub", S(key + "=")}, {"urls", J(R"(["https://a","https://b"])")}},
       "refused by policy: the key must be 32 bytes, base64url or hex"},
      {"trust",
       "prepare-legacy",
       {{"org", S(org)}, {"root-pub", S(key)}, {"urls", J(R"(["https://a","https://b"])")}},
       "core: PrepareLegacy isn't built in this build"},
      {"trust",
       "import-signed",
       {{"org", S(org)}, {"envelope", J("{}")}},
       "core: ImportSigned isn't built in this build"},
      {"device",
       "handoff",
       {{"org", S(org)}, {"cohort", S("all")}},
       "core: Handoff isn't built in this build"},
  };
  for (const Case& tc : cases) {
    Response r = Socket(tc.noun, tc.verb, tc.args);
    EXPECT_FALSE(r.ok);
    // Compares just the beginning, so words that follow the expected text don't matter. The
    // message names the verb, as all cases share this line.
    EXPECT_TRUE(r.error.starts_with(tc.want)) << tc.noun << " " << tc.verb << ": " << r.error;
  }
}

// Installs the recording import and follows the answers out and the arguments in, first through
// the operator socket and then as an Owner over the remote listener.
TEST_F(V0VerbsDB, ReportsOfTheImport) {
  auto imp = std::make_shared<FixedImport>();
  // The test keeps its own pointer to the service it installs, so it can read calls after the
  // runs.
  api.Deps().Import = imp;
  // With the dry mark the report comes back nested under "would", and the service itself gets true
  // for dry_run.
  Response dry = Socket(
      "import", "v0",
      {{"org-handle", S("h1")}, {"source", S("/exp")}, {"v6-prefix", S("fd12:3456:789a::/48")}},
      true);
  ASSERT_TRUE(dry.ok) << dry.error;
  EXPECT_EQ(dry.result.text, R"({"dry_run":true,"would":{"ok":true,"mode":"dry-run"}})");
  // Without the mark the report is the whole result. The absent prefix is recorded as "-" further
  // down.
  Response run = Socket("import", "v0", {{"org-handle", S("h1")}, {"source", S("/exp")}});
  EXPECT_EQ(run.result.text, R"({"ok":true,"mode":"import"})");
  // shadow wins over verify and needs no source.
  Response shadow = Socket(
      "import", "v0", {{"org-handle", S(handle)}, {"shadow", J("true")}, {"verify", J("true")}});
  EXPECT_EQ(shadow.result.text, R"({"ok":false,"mode":"shadow"})");
  Response verify = Socket("import", "v0",
                           {{"org-handle", S(handle)}, {"source", S("/e")}, {"verify", J("true")}});
  EXPECT_EQ(verify.result.text, R"({"ok":false,"mode":"verify"})");
  // The import calls carry "h1" as typed and verify carries the handle, while shadow carries the
  // org's id. The import's actor on this socket is operator:local.
  EXPECT_EQ(imp->calls, (std::vector<std::string>{
                            "import /exp h1 fd12:3456:789a::/48 true operator:local",
                            "import /exp h1 - false operator:local",
                            "shadow " + org,
                            "verify /e " + handle,
                        }));

  // The Owner's rows over the remote listener.
  Remote owner = remote.SeedRemote("owner", "", org);
  // Emptied so that the comparison at the end covers the Owner's calls alone.
  imp->calls.clear();
  const std::string root = B64UrlEncode(Bytes(32, 9));
  // Sends the org by handle, the root as base64url and the URLs as one comma-separated string. The
  // record below shows them as an id, hex and two list entries.
  Response prep = remote.SignedCall(owner, "trust prepare-legacy",
                                    {{"org", S(handle)},
                                     {"root-pub", S(root)},
                                     {"urls", S("https://a.example,https://b.example")}});
  ASSERT_TRUE(prep.ok) << prep.error;
  EXPECT_EQ(prep.result.text, fmt::format(R"({{"org":"{}","epoch":1}})", org));
  // The envelope goes in as JSON, and the same text must come out at the service.
  Response signedEnv = remote.SignedCall(owner, "trust import-signed",
                                         {{"org", S(org)}, {"envelope", J(R"({"tv":1})")}});
  ASSERT_TRUE(signedEnv.ok) << signedEnv.error;
  EXPECT_EQ(signedEnv.result.text, R"({"ok":true,"epoch":1})");
  // An Admin row called by an Owner. The service's refusal becomes the answer's error even though
  // a report came with it.
  Response handoff =
      remote.SignedCall(owner, "device handoff",
                        {{"org", S(org)}, {"cohort", S("ring:early")}, {"cancel", J("true")}});
  EXPECT_EQ(handoff.error, "refused by policy: no device in the cohort");
  // Over the remote listener the actor is the signed-in user, unlike the fixed operator name of
  // the socket.
  EXPECT_EQ(imp->calls,
            (std::vector<std::string>{
                fmt::format("prepare {} {} https://a.example,https://b.example user:{}", org,
                            HexEncode(Bytes(32, 9)), owner.s.user),
                fmt::format(R"(signed {} {{"tv":1}} user:{})", org, owner.s.user),
                fmt::format("handoff {} ring:early false true user:{}", org, owner.s.user),
            }));
}

// Covers who may call which row, then runs the bridge verbs against stored rows. The steps depend
// on one another: write-back has to end before the detach is tried.
TEST_F(V0VerbsDB, OperatorRowsAndTheBridgeVerbs) {
  Remote owner = remote.SeedRemote("owner", "", org);
  // The arguments are filled in so that the role is what gets the call refused. org is given even
  // to the two verbs that don't declare it.
  const std::vector<std::pair<std::string, Args>> operatorOnly{
      {"import v0", {{"org", S(org)}, {"org-handle", S(handle)}, {"shadow", J("true")}}},
      {"org detach", {{"org", S(org)}}},
      {"bridge identity",
       {{"org", S(org)}, {"name", S("b")}, {"pub", S(HexEncode(Bytes(32, 1)))}, {"orgs", S(org)}}},
      {"bridge mode", {{"org", S(org)}, {"mode", S("bridged")}}},
      {"bridge resume", {{"org", S(org)}}},
  };
  for (const auto& [verb, args] : operatorOnly) {
    Response r = remote.SignedCall(owner, verb, args);
    EXPECT_EQ(r.code, "refused") << verb;
    EXPECT_EQ(r.error, verb + " is the instance operator's") << verb;
  }

  // Open to the Owner: the rule is stored without the keys not given.
  Response rule = remote.SignedCall(owner, "bridge tech-issuer",
                                    {{"org", S(org)},
                                     {"issuer", S("https://idp.example")},
                                     {"audiences", J(R"(["api://k"])")},
                                     {"role", S("tech")}});
  ASSERT_TRUE(rule.ok) << rule.error;
  // PostgreSQL prints jsonb with shorter keys first, which gives role, issuer, audiences here
  // whatever order they were sent in.
  EXPECT_EQ(
      Value(fmt::format("SELECT bridge_tech_issuer::text FROM v0_orgs WHERE org_id = '{}'", org)),
      R"({"role": "tech", "issuer": "https://idp.example", "audiences": ["api://k"]})");
  Response end = remote.SignedCall(owner, "bridge writeback-end", {{"org", S(org)}});
  ASSERT_TRUE(end.ok) << end.error;
  // Sent as the operator, since the Owner can't call detach at all; the refusal seen here must
  // come from the ended write-back and not from the role.
  Response detach = Socket("org", "detach", {{"org", S(handle)}});
  EXPECT_TRUE(
      detach.error.starts_with("refused by policy: bridge: detach refused: write-back has ended"))
      << detach.error;

  // One unknown handle among the orgs: nothing is written.
  const std::string pub = B64UrlEncode(Bytes(32, 0x5c));
  // The known handle stands first, so the run already holds one id when the second entry fails.
  Response unknown = Socket("bridge", "identity",
                            {{"name", S("edge-bridge")},
                             {"pub", S(pub)},
                             {"orgs", J(fmt::format(R"(["{}","nosuch"])", handle))}});
  EXPECT_EQ(unknown.code, "not_found") << unknown.error;
  // Also shows that the registration below starts with no row under this name.
  EXPECT_EQ(Value("SELECT count(*) FROM bridge_identities WHERE name = 'edge-bridge'"), "0");
  Response reg = Socket("bridge", "identity",
                        {{"name", S("edge-bridge")}, {"pub", S(pub)}, {"orgs", S(handle)}});
  ASSERT_TRUE(reg.ok) << reg.error;
  // The key id is worked out again from the same public key, and the org given by handle must come
  // back as its id.
  EXPECT_EQ(reg.result.text, fmt::format(R"({{"ok":true,"kid":"{}","orgs":["{}"]}})",
                                         protocol::Kid("ed25519", Bytes(32, 0x5c)), org));
  // The row seeded in SetUp is in state bridged, which is why the refusal names that as the state
  // being left.
  Response mode = Socket("bridge", "mode", {{"org", S(org)}, {"mode", S("shadow")}});
  EXPECT_TRUE(mode.error.starts_with("refused by policy: bridge: detach refused: bridged → shadow"))
      << mode.error;
}

}  // namespace verbs_v0_test
}  // namespace korvel::adminapi
