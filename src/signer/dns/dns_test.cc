/*
 * Drives SignDelegation through its refusals and successes on an allocator fixture with a dnsauth
 * key and one registered org, acme. Most tests call the function directly through Signed and
 * Refused, moving the trigger's ts or the deletion's request time around the fixture clock now_.
 * The last one goes through the op table, a socket and DelegationSigner. Since the checks run in a
 * set order, each case keeps the earlier ones satisfied to reach the refusal it wants.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "base/timefmt.h"
#include "signer/allocator/test_alloc_fixture.h"
#include "signer/dns/delegation_signer.h"
#include "signer/dns/dns_ops.h"
#include "signer/dns/sign_delegation.h"
#include "signer/rpc/test_ops.h"

namespace korvel::signer::testing {
namespace {

constexpr std::string_view kNonce = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes

class DNSTest : public AllocFixture {
 protected:
  void SetUp() override {
    AllocFixture::SetUp();
    // The rest needs what the base SetUp prepares, and a skip or fatal failure there doesn't stop
    // this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    auto k = env->Generate(ctx, "dnsauth", std::nullopt);
    ASSERT_TRUE(k) << k.error().text();
    dns_pub = k->second;
    // The registry log has to start with its genesis before an org statement can be added. Pushing
    // acme's statement is what makes the handle known both to the stored statements and to the
    // verified registry.
    Push(Genesis());
    org = NewOrg();
    Push(OrgStatement(ParsedOrg(org), "acme"));
  }

  static std::string Body(std::string_view handle, std::string_view op, std::string_view ts,
                          std::string_view nonce = kNonce) {
    // Doubled braces are literal ones in fmt. The values go in unescaped, so arguments must not
    // hold quotes or backslashes if the body is to stay valid JSON.
    return fmt::format(R"({{"org":"{}","op":"{}","ts":"{}","nonce":"{}"}})", handle, op, ts, nonce);
  }
  std::string At(std::chrono::seconds off) const { return FormatRFC3339(now_ + off); }
  Result<SignDelegationResp> Sign(const std::string& body) {
    return SignDelegation(s, ctx, {.body = ToBytes(body)});
  }
  void Refused(const std::string& body, std::string_view want) {
    auto r = Sign(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(HasText(r.error(), want)) << body;
  }
  // Verifies the signature over the very bytes sent, not over a re-encoded trigger, and checks
  // that kid and pub belong to the key made in SetUp.
  void Signed(const std::string& body) {
    auto r = Sign(body);
    ASSERT_TRUE(r) << body << ": " << r.error().text();
    protocol::PublicKey k{.Alg = "ed25519", .Raw = dns_pub};
    EXPECT_TRUE(k.VerifySig(AsBytes(body), r->sig));
    EXPECT_EQ(r->kid, k.Kid());
    EXPECT_EQ(r->pub, dns_pub);
  }
  // The org's deletion record, requested `ago` before the signer's clock.
  void Deleting(std::string_view state, std::chrono::seconds ago) {
    // The delete comes first so that a test can call this repeatedly: each call replaces the org's
    // record with one in a new state and age.
    Sql(
        fmt::format("DELETE FROM signer_org_retire WHERE org_id = '{0}'; INSERT INTO "
                    "signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
                    "VALUES ('{0}', 'del_1', 'owner', 'p', '{1}', '{2}')",
                    org, state, FormatRFC3339(now_ - ago)));
  }

  std::string org;
  Bytes dns_pub;
};

TEST_F(DNSTest, BodyAndLabelRefusals) {
  const std::string now = At(std::chrono::seconds(0));
  const std::string one = "signer: a delegation trigger is one {org, op, ts, nonce} object";
  std::string long_body = Body("acme", "upsert", now);
  // Spaces go in just before the closing brace, bringing the body to 513 bytes, one over the
  // limit. It remains valid JSON with the right members, so size is the one reason left to refuse
  // it.
  long_body.insert(long_body.size() - 1, std::string(513 - long_body.size(), ' '));
  ASSERT_EQ(long_body.size(), 513u);
  // The cases follow the order of the checks: first the shape of the body, then label and op, and
  // last the registration. A case with several faults shows which check speaks first.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"empty", "", one},
      {"513 bytes", long_body, one},
      {"a leading space", " " + Body("acme", "upsert", now), one},
      {"an extra member", R"({"org":"acme","op":"upsert","ts":"x","nonce":"y","z":"1"})", one},
      {"a member named in another case", R"({"Org":"acme","op":"upsert","ts":"x","nonce":"y"})",
       one},
      {"a member given twice", R"({"org":"acme","op":"upsert","op":"remove","ts":"x","nonce":"y"})",
       one},
      {"a second object", Body("acme", "upsert", now) + "{}", one},
      {"a number", R"({"org":"acme","op":"upsert","ts":1,"nonce":"y"})", one},
      {"not JSON", "{org}", one},
      {"www", Body("www", "upsert", now), R"(signer: delegation trigger "upsert" "www" refused)"},
      {"_dmarc", Body("_dmarc", "upsert", now),
       R"(signer: delegation trigger "upsert" "_dmarc" refused)"},
      {"xn--abc", Body("xn--abc", "remove", now),
       R"(signer: delegation trigger "remove" "xn--abc" refused)"},
      {"64 characters", Body(std::string(64, 'a'), "upsert", now),
       fmt::format(R"(signer: delegation trigger "upsert" "{}" refused)", std::string(64, 'a'))},
      {"-ab", Body("-ab", "upsert", now), R"(signer: delegation trigger "upsert" "-ab" refused)"},
      {"ab-", Body("ab-", "upsert", now), R"(signer: delegation trigger "upsert" "ab-" refused)"},
      {"upper case", Body("Acme", "upsert", now),
       R"(signer: delegation trigger "upsert" "Acme" refused)"},
      {"another op", Body("acme", "delete", now),
       R"(signer: delegation trigger "delete" "acme" refused)"},
      // a-b passes the label rule; nothing registers it, which is judged
      // before the time and the nonce.
      {"a-b unregistered, bad ts and nonce", Body("a-b", "upsert", "yesterday", "x"),
       R"(signer: delegation trigger for "a-b" refused: no such registered org)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refused(c.body, c.want);
  }
  // A refusal leaves no audit row, because auditing comes after signing.
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE op = 'SignDelegation'"), "0");

  // The setting is checked before the body is parsed, so even a well-formed trigger for a
  // registered org gets this message.
  s.Cfg.DNSAuth = false;
  Refused(Body("acme", "upsert", now), "signer: dnsauth isn't enabled on this instance");
}

TEST_F(DNSTest, WindowAndNonce) {
  using std::chrono::seconds;
  // Both ends of the window are accepted, 120 seconds either way. All three bodies carry the same
  // nonce, which also shows that a nonce may be used again.
  for (int off : {-120, 0, 120}) {
    SCOPED_TRACE(off);
    Signed(Body("acme", "upsert", At(seconds(off))));
  }
  const std::string outside = "signer: a delegation trigger's ts is outside the window";
  const std::string bad_nonce = "signer: a delegation trigger's nonce is 16 bytes, base64url";
  Bytes plus_slash(16, 0xfb);  // encodes with "+" and "/" in standard base64
  // One second past either end is refused. The nonce cases use a ts equal to the clock, since the
  // time is judged before the nonce.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"121 s behind", Body("acme", "upsert", At(seconds(-121))), outside},
      {"121 s ahead", Body("acme", "upsert", At(seconds(121))), outside},
      {"not RFC 3339", Body("acme", "upsert", "2026-12-15 10:00:00"),
       "signer: a delegation trigger's ts is RFC 3339"},
      {"padded", Body("acme", "upsert", At(seconds(0)), std::string(kNonce) + "=="), bad_nonce},
      {"standard alphabet", Body("acme", "upsert", At(seconds(0)), StdB64RawEncode(plus_slash)),
       bad_nonce},
      {"15 bytes", Body("acme", "upsert", At(seconds(0)), B64UrlEncode(Bytes(15, 1))), bad_nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refused(c.body, c.want);
  }
  // The audit row should name the key that signed, taken here as the newest of the dnsauth class.
  std::string ref =
      Value("SELECT ref FROM signer_keys WHERE class = 'dnsauth' ORDER BY created_at DESC LIMIT 1");
  // DISTINCT folds equal rows into one entry, so this text matches only if all the rows agree. The
  // count of 3 stands for the three triggers signed at the top; the refused ones added nothing.
  // The leading "true" says that org_id is null, as the row belongs to the instance.
  EXPECT_EQ(Value("SELECT string_agg(DISTINCT org_id IS NULL || ' ' || key_ref || ' ' || purpose "
                  "|| ' ' || subject || ' ' || detail::text, ';') || ' ' || count(*) FROM "
                  "signer_audit WHERE op = 'SignDelegation'"),
            "true " + ref + " dns-delegation upsert acme null 3");
}

// A remove waits for the deletion the signer holds, 14 days to the second;
// an upsert stops as soon as the deletion is requested.
TEST_F(DNSTest, DeletionGatesTriggers) {
  using std::chrono::days;
  using std::chrono::seconds;
  const std::string now = At(seconds(0));
  const std::string upsert = Body("acme", "upsert", now), remove = Body("acme", "remove", now);
  const std::string no_deletion =
      R"(signer: delegation remove for "acme" refused: the signer holds no deletion of it )"
      "(decision 378(4))";
  // With no deletion record at all, a remove is refused and an upsert goes through.
  Refused(remove, no_deletion);
  Signed(upsert);

  // Twenty days is longer than the wait, so the state alone decides here: a cancelled deletion
  // counts as none.
  Deleting("cancelled", days(20));
  Refused(remove, no_deletion);
  Signed(upsert);

  // Requested 13 days ago plus a 14-day wait falls one day from now, the time the refusal names.
  // The same record already blocks an upsert.
  Deleting("requested", days(13));
  Refused(upsert, R"(signer: delegation upsert for "acme" refused: the org is being deleted)");
  Refused(remove, fmt::format(R"(signer: delegation remove for "acme" refused until {})",
                              FormatRFC3339(now_ + days(1))));
  // One second short of the wait is still refused.
  Deleting("requested", days(14) - seconds(1));
  Refused(remove, fmt::format(R"(signer: delegation remove for "acme" refused until {})",
                              FormatRFC3339(now_ + seconds(1))));
  // At exactly 14 days the due time equals the clock, and the comparison refuses only a clock that
  // is earlier.
  Deleting("requested", days(14));
  Signed(remove);
  // A destroyed org still counts as being deleted: removing its delegation stays possible, and an
  // upsert stays blocked.
  Deleting("destroyed", days(30));
  Signed(remove);
  Refused(upsert, R"(signer: delegation upsert for "acme" refused: the org is being deleted)");
}

TEST_F(DNSTest, OrgLookup) {
  const std::string now = At(std::chrono::seconds(0));
  // Registered in a stored statement but not in the verified registry.
  std::string stray_org = NewOrg();
  // The statement is stored without being pushed, so the handle passes the first registration
  // query and then fails the lookup in the folded registry.
  StoreStatement(OrgStatement(ParsedOrg(stray_org), "stray"));
  Refused(
      Body("stray", "upsert", now),
      R"(signer: delegation trigger for "stray" refused: no such org in the verified registry)");

  // A log that no longer folds under the configured root.
  AllocatorState alloc = *s.Alloc;
  // Changing the root makes the delegation unverifiable. The copy taken just above keeps the
  // working root and delegations for the non-allocator setup below.
  s.Alloc->Root = protocol::testing::SeededEd25519(9)->Public();
  Refused(Body("acme", "upsert", now),
          R"(signer: delegation trigger for "acme" refused: the registry doesn't fold: )"
          "registry: allocator delegation doesn't verify through the root: …");

  // A signer that is not the allocator.
  s.Alloc.reset();
  // From here on the handle is resolved from stored statements instead of the folded log.
  s.Cfg.Allocator = false;
  s.Registry = RegistryRoots{.Root = alloc.Root, .Delegations = alloc.Delegations};
  // A remove stops before the org ids are even read, so no deletion record is needed to see this
  // refusal.
  Refused(Body("acme", "remove", now),
          R"(signer: delegation remove for "acme" refused: it needs the verified registry )"
          "(Korvel's instance)");
  // The stored statements give exactly one org id for acme, which is enough for an upsert.
  Signed(Body("acme", "upsert", now));
  // A second org now claims "stray" beside the one stored earlier. Two ids leave no single org to
  // check for a deletion, so the trigger is refused.
  StoreStatement(OrgStatement(ParsedOrg(NewOrg()), "stray"));
  Refused(Body("stray", "upsert", now),
          R"(signer: delegation trigger for "stray" refused: the registry names 2 orgs for it)");
}

// Control's wrapper over the socket: the signature alone, a refusal as the
// client's error.
TEST_F(DNSTest, DelegationSignerOverTheSocket) {
  // The table is filled before it is moved into the served socket, and s outlives both.
  OpTable table;
  AddDNSOps(s, table);
  ServedSocket served(std::move(table));
  ASSERT_TRUE(served.status()) << served.status().error().text();
  DelegationSigner signer{.C = UnixClient(served.path())};
  std::string body = Body("acme", "upsert", At(std::chrono::seconds(0)));
  auto sig = signer.SignDelegation(ctx, AsBytes(body));
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(
      (protocol::PublicKey{.Alg = "ed25519", .Raw = dns_pub}.VerifySig(AsBytes(body), *sig)));
  // The ts "x" is invalid too, but the label is judged first. The client puts the op's name in
  // front of the signer's own text.
  auto refused = signer.SignDelegation(ctx, AsBytes(Body("www", "upsert", "x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            R"(signer SignDelegation: signer: delegation trigger "upsert" "www" refused)");
}

}  // namespace
}  // namespace korvel::signer::testing
