// What a started signer answers a request whose org is not an org id: every
// operation whose record carries an org reads it typed, so a text not of the
// org form (or a value that is no text) is refused where the request is read,
// with the store's refusal such a request always got from its first
// transaction. A request with no org goes on to the operation, which refuses
// it at the point where it first uses the org, as before.
#include <gtest/gtest.h>

#include <string>

#include "signer/issue/seed_testing.h"
#include "signer/rpc/handler.h"
#include "signer/tables/tables.h"

namespace korvel::signer {
namespace {

class MalformedIds : public testing::IssueFixture {
 protected:
  // The answer's status and body (without its newline).
  std::string Post(const std::string& op, std::string body) {
    net::Request req;
    req.method = "POST";
    req.path = "/v1/signer/" + op;
    req.target = req.path;
    req.body = std::move(body);
    req.ctx = ctx;
    net::Response r = Handler(ControlOps(svc))(req);
    std::string b = r.body;
    if (b.ends_with('\n')) b.pop_back();
    return std::to_string(r.status) + " " + b;
  }
};

TEST_F(MalformedIds, EveryOperationWithAnOrgRefusesItAtTheRead) {
  const std::string kRefused = R"(422 {"error":"store: an org id is required"})";
  struct Case {
    const char* op;
    // With no org ("" or the member left out): the operation's own first
    // refusal of the otherwise empty request.
    std::string none;
  } cases[] = {
      {"BindOwner", R"(422 {"error":"protocol: not strict JSON: incomplete"})"},
      {"CancelOrgRetire",
       R"(422 {"error":"signer: org retire refused: body: protocol: not strict JSON: incomplete"})"},
      {"CreateAnchor", kRefused},
      {"CreateCA", kRefused},
      {"DestroyOrgKeys", kRefused},
      {"ImportCA",
       R"(422 {"error":"signer: import refused: ca.crt: cert: malformed PEM: DADAZE CERT: no block"})"},
      {"ImportCerts", kRefused},
      {"IssueBridgeTechCert",
       R"(422 {"error":"signer: bridge-tech refused: the host key is a 32-byte X25519 key"})"},
      {"IssueCert", kRefused},
      {"IssueProbeCert",
       R"(422 {"error":"probe cert refused: host_pub must be a 32-byte X25519 key"})"},
      {"IssueTechCert",
       R"(422 {"error":"signer: tech mint refused: not a device request envelope"})"},
      {"PublicKeys", R"(422 {"error":"signer: no such key: no instance controller key"})"},
      {"RequestOrgRetire",
       R"(422 {"error":"signer: org retire refused: body: protocol: not strict JSON: incomplete"})"},
      {"RotateOwner", R"(422 {"error":"protocol: not strict JSON: incomplete"})"},
      {"SignStatement", R"(422 {"error":"protocol: not strict JSON: incomplete"})"},
      {"SignTrustDoc", R"(422 {"error":"protocol: not strict JSON: incomplete"})"},
      {"UnbindOwner", R"(422 {"error":"protocol: not strict JSON: incomplete"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    for (std::string body : {R"({"org":"org-x"})", R"({"org":"Org_x"})", R"({"org":"org_"})",
                             R"({"org":" org_x"})", R"({"org":7})", R"({"org":["org_x"]})"})
      EXPECT_EQ(Post(c.op, body), kRefused) << body;
    EXPECT_EQ(Post(c.op, R"({"org":""})"), c.none);
    EXPECT_EQ(Post(c.op, R"({"org":null})"), c.none);
    EXPECT_EQ(Post(c.op, "{}"), c.none);
    // An id of the form passes the read, whether or not the org exists.
    EXPECT_NE(Post(c.op, R"({"org":"org_nosuchorg"})"), kRefused);
  }
  // Every other member keeps its own reading.
  EXPECT_EQ(Post("CreateCA", R"({"org":"org_x","v4_prefix":4})"),
            R"(422 {"error":"protocol: not strict JSON: json: cannot unmarshal number into field )"
            R"(CreateCAReq.v4_prefix of type string"})");
}

}  // namespace
}  // namespace korvel::signer
