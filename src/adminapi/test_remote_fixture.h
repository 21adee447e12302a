// Test-only: the remote part of a people fixture (RemotePart): the admin
// part's server on both listeners for real (the operator socket in the
// test's own directory, the remote listener on TCP loopback) and callers
// that sign their requests with real device keys whose identity-key rows,
// admin devices and sessions are seeded. Bodies are JSON objects; each
// request gets a fresh nonce and the key's next counter unless the test
// fixes them. RemoteFixture is the people fixture holding it beside the
// admin part.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/routes.h"
#include "adminapi/test_adminapi_fixture.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "net/client.h"
#include "net/server.h"
#include "net/test_util.h"
#include "protocol/envelope.h"

namespace korvel::adminapi::testing {

// "test ownerstep": an Owner's write that needs a step-up and may be
// batched, doing nothing.
inline Verb OwnerStepVerb() {
  Verb v{.noun = "test",
         .verb = "ownerstep",
         .help = "an Owner's batchable write",
         .args = {orgArg},
         .write = true,
         .dry_run = true,
         .role = VerbRole::kOwner,
         .batch = true};
  v.Run = [](const Context&, Server&, Principal, const adminclient::Args&) { return ok(Ok()); };
  return v;
}

// A session caller on a real key: the key's row (with its kind), an
// approved admin device and a live session.
struct Remote {
  core::testing::Sess s;
  core::testing::DeviceKey d;
};

class RemotePart {
 public:
  RemotePart(core::testing::PeopleFixture& w, core::testing::AccessPart& access,
             core::testing::StepUpPart& stepup, AdminPart& admin)
      : w_(w), access_(access), stepup_(stepup), admin_(admin) {}

  // Serves the admin part's server (with two reads more) on the remote
  // listener.
  void SetUp() {
    // A read without arguments and one whose verb word holds a blank.
    for (std::string verb : {"noargs", "two words"}) {
      Verb v{.noun = "test", .verb = verb, .help = "a test read", .role = VerbRole::kViewer};
      v.Run = [verb](const Context&, Server&, Principal p, const adminclient::Args& a) {
        return RunAnswer{.answer = boost::json::object{{"verb", verb},
                                                       {"args", json::Marshal(a)},
                                                       {"operator", p.Operator}},
                         .err = Ok()};
      };
      admin_.Deps().Extra.push_back(std::move(v));
    }
    // The handler is made at the first request, so that a test may still
    // add verbs before it.
    remote_srv = std::make_unique<net::HttpServer>(
        RemoteServerOptions(), [this](const net::Request& r) { return remoteHandler()(r); });
    Result<uint16_t> port = remote_srv->ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(port) << port.error().text();
    client = std::make_unique<net::HttpClient>(
        net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", *port)});
  }
  void TearDown() {
    if (remote_srv) remote_srv->Close();
    if (op_srv) op_srv->Close();
  }

  // Opens the operator socket in a directory others may enter, so that
  // only the socket's own mode keeps them out.
  void OpenOperatorSocket() {
    sock = dir.path() + "/admin.sock";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    net::ServerOptions o;
    o.max_body_bytes = kOperatorBodyLimit;
    op_srv = std::make_unique<net::HttpServer>(
        o, [this](const net::Request& r) { return operatorHandler()(r); });
    ASSERT_TRUE(ListenOperatorSocket(*op_srv, sock));
    op = std::make_unique<net::HttpClient>(
        net::ClientOptions{.base_url = "http://admin", .unix_socket = sock});
  }

  Remote SeedRemote(std::string_view role = "admin", std::string_view kind = "",
                    std::string org = "") {
    Remote r;
    if (org.empty()) org = w_.SeedOrg();
    r.s.org = org;
    r.s.user = w_.SeedUser(ParsedHome(org)).Text();
    w_.Bind(ParsedOrg(org), ParsedPerson(r.s.user), role);
    auto& a = stepup_.authn[r.s.user];
    a = std::make_unique<auth::testing::SoftAuthenticator>();
    access_.Passkey(ParsedPerson(r.s.user), *a);
    r.d = access_.Device("ed25519");
    r.d.ctr = 1;
    r.s.kid = r.d.kid;
    std::string kind_sql = kind.empty() ? "NULL" : fmt::format("'{}'", kind);
    w_.Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub, kind) VALUES ('{}', 'ed25519', '\\x{}', {})",
        r.d.kid, HexEncode(r.d.key->Public().Raw), kind_sql));
    w_.AdminDevice(ParsedOrg(org), ParsedKey(r.d.kid), ParsedPerson(r.s.user), "approved");
    r.s.token = B64UrlEncode(RandomBytes(32));
    store::db::InsertSessionParams p{.id = core::SessionID(r.s.token),
                                     .user_id = r.s.user,
                                     .org_ids = {org},
                                     .kid = r.d.kid,
                                     .amr = {"passkey"},
                                     .expires_at = w_.now + std::chrono::hours(16),
                                     .last_seen = w_.now};
    EXPECT_TRUE(w_.core.DB->Unscoped(
        w_.ctx, [&](store::Tx& tx) -> Status { return store::db::InsertSession(w_.ctx, tx, p); }));
    return r;
  }

  // The common request fields for op with the key's next counter; the
  // session and org of r.
  boost::json::object Common(Remote& r, std::string_view op) {
    return boost::json::object{{"op", op},
                               {"pv", 1},
                               {"aud", w_.core.ControllerID},
                               {"org", r.s.org},
                               {"ts", UnixMilli(w_.now)},
                               {"nonce", B64UrlEncode(RandomBytes(16))},
                               {"ctr", r.d.ctr++},
                               {"session", r.s.token}};
  }
  // A verb call's body: common fields, "verb" and "args".
  boost::json::object VerbBody(Remote& r, std::string_view verb, boost::json::object args = {}) {
    boost::json::object b = Common(r, "admin");
    b["verb"] = verb;
    b["args"] = std::move(args);
    return b;
  }

  // The body sealed by key as a "dev-req" envelope (with_pub: the key
  // travels inside it).
  static std::string Sealed(const core::testing::DeviceKey& d, const boost::json::object& body,
                            bool with_pub = false) {
    auto env = protocol::Seal(*d.key, "dev-req", json::Marshal(boost::json::value(body)), with_pub);
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : std::string();
  }

  static Result<net::Response> Send(const net::HttpClient& c, std::string method, std::string path,
                                    std::string body = "", net::Headers h = {}) {
    net::ClientRequest req{.method = std::move(method),
                           .path = std::move(path),
                           .headers = std::move(h),
                           .body = std::move(body)};
    return c.Do(Context::Background(), req);
  }
  // POSTs the sealed body to the remote listener.
  Result<net::Response> PostRemote(std::string path, std::string envelope, net::Headers h = {}) {
    return Send(*client, "POST", std::move(path), std::move(envelope), std::move(h));
  }

  // A verb call ("noun verb") of r over the remote listener, signed by its
  // key; a write that needs one carries a step-up proof over its arguments.
  adminclient::Response SignedCall(Remote& r, const std::string& verb,
                                   const adminclient::Args& args, bool dry = false) {
    boost::json::object o;
    for (const auto& [k, v] : args) {
      Result<boost::json::value> parsed = json::Parse(v.text);
      o[k] = parsed ? *parsed : boost::json::value();
    }
    boost::json::object body = VerbBody(r, verb, o);
    if (dry) body["dry_run"] = true;
    size_t sp = verb.find(' ');
    const Verb* v = Lookup(admin_.server(), verb.substr(0, sp), verb.substr(sp + 1));
    if (v && !dry && v->NeedsStepUp(args)) {
      protocol::StepUpProof proof = admin_.ProofFor(r.s, verb, args);
      Result<boost::json::value> p = json::Parse(json::Marshal(proof));
      if (p) body["stepup"] = *p;
    }
    std::string word = verb.substr(sp + 1);
    for (size_t at = word.find(' '); at != std::string::npos; at = word.find(' '))
      word.replace(at, 1, "%20");
    auto got = PostRemote("/v1/admin/" + verb.substr(0, sp) + "/" + word, Sealed(r.d, body));
    EXPECT_TRUE(got) << got.error().text();
    return got ? Answer(*got) : adminclient::Response{};
  }

  // The help text of every verb the operator socket's table serves, by
  // "noun verb" (empty when the table can't be read, with a failure).
  std::map<std::string, std::string> ServedHelp() {
    std::map<std::string, std::string> help;
    auto got = Send(*op, "GET", "/v1/admin/verbs");
    EXPECT_TRUE(got);
    if (!got) return help;
    auto table = json::Parse(got->body);
    EXPECT_TRUE(table && table->is_array()) << got->body;
    if (!table || !table->is_array()) return help;
    for (const auto& v : table->as_array())
      help[fmt::format("{} {}", std::string(v.at("noun").as_string()),
                       std::string(v.at("verb").as_string()))] = v.at("help").as_string();
    return help;
  }

  // The answer record of a JSON body.
  static adminclient::Response Answer(const net::Response& r) {
    adminclient::Response out;
    Status st = json::Unmarshal(r.body, &out);
    EXPECT_TRUE(st) << r.body;
    return out;
  }

 private:
  // Each listener's handler over the admin part's server, made at its first
  // request. Declared before the listeners, which call them until closed.
  const net::Handler& remoteHandler() {
    std::call_once(remote_once_, [this] { remote_handler_ = DeviceHandler(admin_.server()); });
    return remote_handler_;
  }
  const net::Handler& operatorHandler() {
    std::call_once(op_once_, [this] { op_handler_ = OperatorHandler(admin_.server()); });
    return op_handler_;
  }
  std::once_flag remote_once_, op_once_;
  net::Handler remote_handler_, op_handler_;

 public:
  net::testing::TempDir dir;
  std::string sock;
  std::unique_ptr<net::HttpServer> remote_srv, op_srv;
  std::unique_ptr<net::HttpClient> client, op;  // the remote listener's, the socket's

 private:
  core::testing::PeopleFixture& w_;
  core::testing::AccessPart& access_;
  core::testing::StepUpPart& stepup_;
  AdminPart& admin_;
};

// The people fixture with the admin part on both listeners.
class RemoteFixture : public core::testing::PeopleFixture {
 protected:
  using Sess = core::testing::Sess;
  using Remote = ::korvel::adminapi::testing::Remote;

  void SetUp() override { SetUpWith(sso, access, api, remote); }
  void TearDown() override {
    remote.TearDown();
    PeopleFixture::TearDown();
  }

  core::testing::SsoPart sso{*this};
  core::testing::AccessPart access{*this};
  core::testing::StepUpPart stepup{*this, sso, access};
  AdminPart api{*this, stepup};
  RemotePart remote{*this, access, stepup, api};
};

}  // namespace korvel::adminapi::testing
