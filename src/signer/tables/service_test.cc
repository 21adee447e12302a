/*
 * Checks the custody gate, the contents of the two operation tables, the request helpers and the
 * audit rows. The gate test drives one Service through a missing backend, a failing one, a good
 * start and a failed restart, so its steps depend on their order. The audit test needs a real
 * database and reads back what was stored, while the others run without a store.
 */
#include "signer/service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "base/test_ids.h"
#include "signer/custody/errors.h"
#include "signer/rpc/handler.h"
#include "signer/tables/tables.h"
#include "store/db/query_testing.h"

namespace korvel::signer {
namespace {

// A backend at the contract boundary whose attestation the test decides;
// it counts the attestations asked for.
class FakeBackend : public KeyBackend {
 public:
  Result<BackendAttestation> Attest(const Context&) override {
    // Counted before the refusal, so failed attestations show in `calls` too.
    ++calls;
    if (fail) return Fail(CustodyFloor("test backend refuses"));
    // The running count goes into the detail, which makes two attestations of one backend compare
    // unequal.
    return BackendAttestation{.backend = "envelope",
                              .detail = {{"n", json::RawJson{std::to_string(calls.load())}}}};
  }
  Result<std::pair<KeyRef, Bytes>> Generate(const Context&, std::string_view,
                                            const std::optional<OrgID>&) override {
    // The key operations fail if reached, since these tests need nothing but Attest.
    return Fail("not used");
  }
  Result<Bytes> Public(const Context&, std::string_view) override { return Fail("not used"); }
  Result<Bytes> Sign(const Context&, std::string_view, std::span<const uint8_t>) override {
    return Fail("not used");
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

TEST(Service, CustodyGateRefusesEveryOperationUntilStart) {
  Service s;
  auto none = s.Start(Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "signer: custody floor not met: no backend");

  auto backend = std::make_shared<FakeBackend>();
  s.Backend = backend;
  backend->fail = true;
  ASSERT_FALSE(s.Start(Context()));
  EXPECT_FALSE(s.Attestation());

  // Before a successful Start every operation of both tables answers code
  // "floor" with the not-attested text; the listing is not gated.
  for (OpTable table : {ControlOps(s), OperatorOps(s)}) {
    net::Handler h = Handler(table);
    // Walks the table itself, so a newly added operation is tested here without a change; one that
    // does other checks before the gate would answer something else and fail.
    for (const auto& [name, _] : table) {
      net::Request req;
      req.method = "POST";
      req.path = "/v1/signer/" + name;
      req.target = req.path;
      req.body = "{}";
      net::Response r = h(req);
      EXPECT_EQ(r.status, 422) << name;
      EXPECT_EQ(r.body,
                "{\"error\":\"signer: custody floor not met: not attested\",\"code\":\"floor\"}\n")
          << name;
    }
  }
  // The one call is the failed Start above. The Attest operations in both tables were stopped by
  // ready() before they reached the backend.
  EXPECT_EQ(backend->calls, 1);

  backend->fail = false;
  ASSERT_TRUE(s.Start(Context()));
  ASSERT_TRUE(s.ready());
  BackendAttestation first = *s.Attestation();
  // Attest asks for a fresh attestation and leaves the recorded one alone.
  auto fresh = s.attestOp(Context(), EmptyReq{});
  ASSERT_TRUE(fresh);
  // The successful Start was call 2 and this is call 3, so the details hold n = 2 and n = 3.
  EXPECT_NE(fresh->detail, first.detail);
  EXPECT_EQ(*s.Attestation(), first);
  // A failed later Start keeps what was recorded.
  backend->fail = true;
  ASSERT_FALSE(s.Start(Context()));
  EXPECT_EQ(*s.Attestation(), first);
}

TEST(Service, TablesListExactlyTheirOperations) {
  Service s;
  OpTable control = ControlOps(s), oper = OperatorOps(s);
  // Adding or removing a control operation changes this count.
  EXPECT_EQ(control.size(), 32u);
  EXPECT_TRUE(control.contains("Attest"));
  EXPECT_FALSE(control.contains("CreateImportKey"));
  EXPECT_FALSE(control.contains("InitInstanceKeys"));
  std::vector<std::string> names;
  for (const auto& [n, _] : oper) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Attest", "CreateImportKey", "InitInstanceKeys"}));
}

TEST(Service, RequestIDAndPasskeyRP) {
  EXPECT_EQ(requestID("req-1"), "req-1");
  std::string a = requestID(""), b = requestID("");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 5u + 16u);
  EXPECT_TRUE(a.starts_with("sreq_"));
  // The search starts at 5 to skip "sreq_", whose letters are not all hex digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos) << a;

  struct Case {
    std::string id;
    std::vector<std::string> origins;
  } cases[] = {
      {"api.example.com", {"https://api.example.com", "https://console.example.com"}},
      {"api.", {"https://api."}},
      {"example.com", {"https://example.com"}},
      {"console.example.com", {"https://console.example.com"}},
  };
  for (const auto& c : cases) {
    // The origin passed in must not appear in the result: origins come from the id alone.
    auth::RP rp = PasskeyRP({.id = c.id, .origins = {"https://ignored.example"}});
    EXPECT_EQ(rp.id, c.id);
    EXPECT_EQ(rp.origins, c.origins) << c.id;
  }
}

class AuditTest : public store::db::qtest::QueryFixture {};

TEST_F(AuditTest, OneRowInTheRightScopeOrNone) {
  Service s;
  // The fixture keeps ownership of the store, so the deleter does nothing; a default one would
  // free it a second time.
  s.DB = std::shared_ptr<store::Store>(&*signer_, [](store::Store*) {});
  std::string org = NewOrg();
  ASSERT_TRUE(s.audit(ctx, ParsedOrg(org), "CreateAnchor", "sk_anchor_x", "anchor", "kid1",
                      "sreq_1", json::RawJson{R"({"k":1})"}));
  ASSERT_TRUE(s.audit(ctx, std::nullopt, "InitInstanceKeys", "sk_controller_x", "controller", "",
                      "sreq_2", json::RawJson{}));
  // The row went in as {"k":1}; the space after the colon comes from the database's own rendering
  // of the JSON value.
  EXPECT_EQ(Value("SELECT org_id || ' ' || op || ' ' || detail::text FROM signer_audit WHERE "
                  "request_id = 'sreq_1'"),
            org + " CreateAnchor {\"k\": 1}");
  // In SQL, joining text with NULL gives NULL, so the "null" at the end shows that an empty detail
  // is stored as JSON null and not as a missing value.
  EXPECT_EQ(Value("SELECT coalesce(org_id, 'NULL') || ' ' || detail::text FROM signer_audit "
                  "WHERE request_id = 'sreq_2'"),
            "NULL null");
  // The id has the right form but names no org, so the refusal comes from the store, and the count
  // below shows that no row was left behind.
  auto missing = s.audit(ctx, ParsedOrg("org_doesnotexist"), "X", "", "", "", "sreq_3", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), store::kErrNoSuchOrg)) << missing.error().text();
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE request_id = 'sreq_3'"), "0");
}

}  // namespace
}  // namespace korvel::signer
