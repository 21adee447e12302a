// The issue-tracker client against an in-test tracker on loopback that
// checks the App's signed tokens against the App's public key, issues
// installation tokens, keeps issues and comments, and answers with scripted
// statuses and rate-limit headers where a case asks.
#include "bugintake/github/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/evp.h"
#include "crypto/pem.h"
#include "net/client.h"
#include "net/server.h"
#include "net/test_certs.h"
#include "signer/escrow/imds_token.h"

namespace korvel::github {
namespace {

using std::chrono::seconds;
namespace bj = boost::json;

constexpr int64_t kApp = 4242;
constexpr int64_t kInstall = 77;
constexpr std::string_view kSlug = "korvel-triage";
const std::string kBug = "bug_01HZZZZZZZZZZZZZZZZZZZZZZZ";
const std::string kOtherBug = "bug_01HYYYYYYYYYYYYYYYYYYYYYYY";

// One key for the whole file: RSA generation is slow under the sanitizer.
const crypto::PrivateKey& AppKey() {
  static const crypto::PrivateKey k = *crypto::PrivateKey::GenerateRSA(2048);
  return k;
}

class MemKey final : public KeySource {
 public:
  explicit MemKey(std::string pem) : pem_(std::move(pem)) {}
  Result<Bytes> AppKey(const Context&) const override {
    ++reads;
    return ToBytes(pem_);
  }
  mutable int reads = 0;

 private:
  std::string pem_;
};

struct FakeIssue {
  std::string title, body = "text";
  std::vector<std::string> labels;
  // Not kSlug + "[bot]": g++ 12 takes that append, made in every copy of
  // this default, for a write past the short-string buffer (-Warray-bounds).
  std::string login = fmt::format("{}[bot]", kSlug), type = "Bot";
  bool pull = false, gone = false;
  int comments = 0;  // this many comments, ids number*1000+i
  int edits = 0;     // edits made by the App
  bool edited_by_person = false;
};

struct Seen {
  std::string method, target, body, auth;
};

// The tracker. Scripted answers are taken in order by requests whose path
// starts with their prefix, before any other handling.
class Tracker {
 public:
  Tracker() : srv_({}, [this](const net::Request& r) { return Serve(r); }) {
    port_ = *srv_.ListenTcp("127.0.0.1:0");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Scripted {
    std::string prefix;
    net::Response resp;
  };
  void Script(std::string prefix, int status, std::map<std::string, std::string> headers = {},
              std::string body = "{}") {
    std::lock_guard l(mu);
    net::Response r{.status = status, .body = std::move(body)};
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    script.push_back({std::move(prefix), std::move(r)});
  }
  std::vector<Seen> Requests(std::string_view prefix = "") {
    std::lock_guard l(mu);
    std::vector<Seen> out;
    for (const Seen& s : seen)
      if (s.target.starts_with(prefix)) out.push_back(s);
    return out;
  }

  std::mutex mu;
  std::deque<Scripted> script;
  std::vector<Seen> seen;
  std::map<int, FakeIssue> issues;
  std::vector<int> list;  // issue numbers FindFiled's listing shows, in order
  std::set<int64_t> deleted;
  int64_t now_s = 1'760'000'000;  // the tracker's clock, the client's too
  // The access-token answer's members; tests spoil them.
  std::vector<std::string> token_repos{"korvel-dev/korvel-bugs"};
  std::string selection = "selected";
  std::map<std::string, std::string> perms{{"issues", "write"}, {"metadata", "read"}};
  int64_t token_life_s = 3600;
  int tokens_issued = 0;
  std::set<std::string> valid_tokens;

 private:
  static net::Response J(int status, const bj::value& v) {
    return net::MakeResponse(status, "application/json", bj::serialize(v));
  }
  static bj::object User(const FakeIssue& i) { return {{"login", i.login}, {"type", i.type}}; }
  bj::object IssueJSON(int n, const FakeIssue& i) const {
    bj::array labels;
    for (const std::string& l : i.labels) labels.push_back(bj::object{{"name", l}});
    bj::object o{
        {"number", n},
        {"state", "open"},
        {"title", i.title},
        {"body", i.body},
        {"user", User(i)},
        {"labels", labels},
        {"pull_request", i.pull ? bj::value(bj::object{{"url", "x"}}) : bj::value(nullptr)}};
    return o;
  }

  // True iff the bearer is a signed App token that the App's key verifies.
  bool AppAuth(const std::string& auth) const {
    if (!auth.starts_with("Bearer ")) return false;
    std::string jwt = auth.substr(7);
    size_t a = jwt.find('.'), b = jwt.rfind('.');
    if (a == std::string::npos || a == b) return false;
    std::optional<Bytes> sig = B64UrlDecode(jwt.substr(b + 1));
    std::optional<Bytes> claims = B64UrlDecode(jwt.substr(a + 1, b - a - 1));
    if (!sig || !claims ||
        !AppKey().Public().VerifyRS256(AsBytes(std::string_view(jwt).substr(0, b)), *sig))
      return false;
    Result<bj::value> c = json::Parse(AsText(*claims));
    if (!c || !c->is_object()) return false;
    const bj::object& o = c->as_object();
    return o.contains("iss") && o.at("iss") == bj::value(std::to_string(kApp)) &&
           o.at("iat").as_int64() <= now_s && o.at("exp").as_int64() > now_s;
  }

  net::Response Serve(const net::Request& r) {
    std::lock_guard l(mu);
    const std::string auth = r.headers.Get("Authorization");
    seen.push_back({r.method, r.target, r.body, auth});
    for (auto it = script.begin(); it != script.end(); ++it)
      if (r.target.starts_with(it->prefix)) {
        net::Response out = it->resp;
        script.erase(it);
        return out;
      }
    const bool app_path = r.path == "/app" || r.path.starts_with("/app/");
    if (app_path ? !AppAuth(auth)
                 : !(auth.starts_with("Bearer ") && valid_tokens.contains(auth.substr(7))))
      return J(401, bj::object{{"message", "Bad credentials"}});
    if (r.path == "/app") return J(200, bj::object{{"id", kApp}, {"slug", kSlug}});
    if (r.path == "/app/installations/" + std::to_string(kInstall) + "/access_tokens") {
      std::string tok = "ghs_token" + std::to_string(++tokens_issued);
      valid_tokens.insert(tok);
      bj::array repos;
      for (const std::string& n : token_repos) repos.push_back(bj::object{{"full_name", n}});
      bj::object p;
      for (auto& [k, v] : perms) p[k] = v;
      return J(201, bj::object{{"token", tok},
                               {"expires_at", FormatRFC3339(Time(seconds(now_s + token_life_s)))},
                               {"permissions", p},
                               {"repository_selection", selection},
                               {"repositories", repos}});
    }
    const std::string prefix = "/repos/korvel-dev/korvel-bugs/issues";
    if (!r.path.starts_with(prefix)) return J(404, bj::object{{"message", "Not Found"}});
    std::string rest = r.path.substr(prefix.size());
    if (rest.empty() && r.method == "POST") {
      Result<bj::value> v = json::Parse(r.body);
      int n = static_cast<int>(issues.size()) + 1;
      issues[n] = {.title = std::string(v->at("title").as_string())};
      return J(201, bj::object{{"number", n}});
    }
    if (rest.empty() && r.method == "GET") {
      int page = std::stoi(*net::QueryParam(r.query, "page"));
      bj::array out;
      for (size_t i = (page - 1) * 100; i < list.size() && i < size_t(page) * 100; ++i)
        out.push_back(IssueJSON(list[i], issues[list[i]]));
      return J(200, out);
    }
    if (rest.starts_with("/comments/") && r.method == "DELETE") {
      deleted.insert(std::stoll(rest.substr(10)));
      return {.status = 204};
    }
    int n = std::stoi(rest.substr(1));
    auto it = issues.find(n);
    if (it == issues.end()) return J(404, bj::object{{"message", "Not Found"}});
    FakeIssue& is = it->second;
    if (is.gone) return J(410, bj::object{{"message", "This issue was deleted"}});
    if (rest == "/" + std::to_string(n) && r.method == "GET") return J(200, IssueJSON(n, is));
    if (rest == "/" + std::to_string(n) && r.method == "PATCH") {
      Result<bj::value> v = json::Parse(r.body);
      if (v->as_object().contains("title")) is.title = v->at("title").as_string();
      is.body = v->at("body").as_string();
      if (v->as_object().contains("labels")) is.labels.clear();
      return J(200, IssueJSON(n, is));
    }
    if (rest.ends_with("/labels") && r.method == "PUT") return J(200, bj::array{});
    if (rest.ends_with("/comments") && r.method == "GET") {
      int page = std::stoi(*net::QueryParam(r.query, "page"));
      bj::array out;
      for (int i = (page - 1) * 100; i < is.comments && i < page * 100; ++i)
        out.push_back(bj::object{{"id", n * 1000 + i}, {"user", User(is)}});
      return J(200, out);
    }
    if (rest.ends_with("/comments") && r.method == "POST") return J(201, bj::object{{"id", 9001}});
    return J(404, bj::object{{"message", "Not Found"}});
  }

  net::HttpServer srv_;
  uint16_t port_ = 0;
};

// The GraphQL answers come from the tracker's issue list too.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_shared<MemKey>(crypto::MarshalPrivateKeyPEM(AppKey()));
    client_ =
        *Client::New({.app_id = kApp, .install_id = kInstall, .keys = keys_, .base = t_.base()});
    client_->now = [this] { return Time(seconds(t_.now_s)); };
    client_->sleep = [this](const Context&, std::chrono::nanoseconds d) -> Status {
      waits_.push_back(d);
      return Ok();
    };
  }
  // Answers the next GraphQL request with the issue's edit history.
  void History(int total, std::vector<std::pair<std::string, std::string>> editors) {
    bj::array nodes;
    for (auto& [type, login] : editors)
      nodes.push_back(login.empty() ? bj::object{{"editor", nullptr}}
                                    : bj::object{{"editor", bj::object{{"__typename", type},
                                                                       {"login", login}}}});
    bj::object ans{
        {"data", bj::object{{"repository",
                             bj::object{{"issue", bj::object{{"userContentEdits",
                                                              bj::object{{"totalCount", total},
                                                                         {"nodes", nodes}}}}}}}}}};
    t_.Script("/graphql", 200, {}, bj::serialize(ans));
  }
  Context ctx_ = Context::Background();
  Tracker t_;
  std::shared_ptr<MemKey> keys_;
  std::unique_ptr<Client> client_;
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST(Checks, RefusedBeforeSending) {
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("area:x" + std::to_string(i));
  struct Case {
    Status got;
    std::string want;  // empty: passes
  } cases[] = {
      {checkLabels(eleven), "bugintake: 11 labels (max 10)"},
      {checkLabels({"area:ok", "Area:x"}), "bugintake: label \"Area:x\" isn't <kind>:<value>"},
      {checkLabels({"area:ok", "area:ok"}), "bugintake: label \"area:ok\" twice"},
      {checkLabels({"a23456789012345678901:x"}),
       "bugintake: label \"a23456789012345678901:x\" isn't <kind>:<value>"},
      {checkLabels({"a2345678901234567890:v.1-x"}), ""},
      {checkTitle(std::string(256, 'x')), ""},
      {checkTitle(std::string(255, 'x') + "\xC3\xA9"), ""},
      {checkTitle(std::string(257, 'x')), "bugintake: the title must be 1-256 characters of UTF-8"},
      {checkTitle("   "), "bugintake: the title must be 1-256 characters of UTF-8"},
      {checkTitle("a\xFF"), "bugintake: the title must be 1-256 characters of UTF-8"},
      {checkTitle("a\tb"), "bugintake: the title has a control character"},
      {checkTitle("a\xC2\x85"), "bugintake: the title has a control character"},
      {checkBody(""), ""},
      {checkBody(std::string(65537, 'b')),
       "bugintake: the body must be at most 65536 characters of UTF-8"},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      EXPECT_TRUE(c.got) << c.got.error().text();
    } else {
      ASSERT_FALSE(c.got) << c.want;
      EXPECT_EQ(c.got.error().text(), c.want);
      EXPECT_TRUE(As<CheckError>(c.got.error()));
      EXPECT_FALSE(Retryable(c.got.error()));
    }
  }
}

TEST_F(Fixture, ChecksSendNothing) {
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("area:x" + std::to_string(i));
  Result<int> n = client_->FileIssue(ctx_, "t", "b", eleven);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "bugintake: 11 labels (max 10)");
  EXPECT_EQ(client_->AddComment(ctx_, 1, " \n").error().text(), "bugintake: an empty comment");
  EXPECT_EQ(client_->DeleteComment(ctx_, 0).error().text(), "bugintake: comment id 0");
  EXPECT_EQ(client_->RemoveFiled(ctx_, "bug_x", 1).error().text(),
            "bugintake: report id \"bug_x\"");
  EXPECT_EQ(client_->Scrub(ctx_, -3).error().text(), "bugintake: issue number -3");
  EXPECT_TRUE(t_.Requests().empty());
  EXPECT_EQ(client_->text(), "github.Client(korvel-dev/korvel-bugs)");
  EXPECT_EQ(Secret("ghs_x").text(), "[redacted]");
  EXPECT_EQ(Client::New({.app_id = 1, .install_id = 0}).error().text(),
            "bugintake: the App id and installation id must be set");
}

// A transport failure names the method, the path and the transport's
// cause, never the URL.
TEST(Transport, FailureTextHasNoURL) {
  auto keys = std::make_shared<MemKey>(crypto::MarshalPrivateKeyPEM(AppKey()));
  std::unique_ptr<Client> c = *Client::New(
      {.app_id = kApp, .install_id = kInstall, .keys = keys, .base = "http://127.0.0.1:1"});
  int waits = 0;
  c->sleep = [&](const Context&, std::chrono::nanoseconds) -> Status {
    ++waits;
    return Ok();
  };
  Result<int> r = c->FindFiled(Context::Background(), kBug, Time(seconds(1'700'000'000)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("github: GET /app: ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("http://"), std::string::npos) << r.error().text();
  EXPECT_TRUE(Retryable(r.error()));
  EXPECT_EQ(waits, 4);  // retried: five attempts
}

// The App token: the header and claims the tracker reads, signed with the
// App's key; a token is made afresh every time, the key read once.
TEST_F(Fixture, AppJWT) {
  std::string jwt = *client_->appJWT(ctx_);
  size_t a = jwt.find('.'), b = jwt.rfind('.');
  EXPECT_EQ(AsText(*B64UrlDecode(jwt.substr(0, a))), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(AsText(*B64UrlDecode(jwt.substr(a + 1, b - a - 1))),
            "{\"iat\":" + std::to_string(t_.now_s - 60) +
                ",\"exp\":" + std::to_string(t_.now_s + 540) + ",\"iss\":\"4242\"}");
  EXPECT_TRUE(AppKey().Public().VerifyRS256(AsBytes(std::string_view(jwt).substr(0, b)),
                                            *B64UrlDecode(jwt.substr(b + 1))));
  EXPECT_EQ(jwt.find('='), std::string::npos);
  t_.now_s += 1;
  EXPECT_NE(*client_->appJWT(ctx_), jwt);
  EXPECT_EQ(keys_->reads, 1);
}

TEST(ParseKey, Forms) {
  crypto::PrivateKey small = *crypto::PrivateKey::GenerateRSA(1024);
  crypto::PrivateKey ec = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  auto pkcs1 = [](const crypto::PrivateKey& k) {
    Bytes der(static_cast<size_t>(i2d_PrivateKey(crypto::Evp(k), nullptr)));
    unsigned char* w = der.data();
    i2d_PrivateKey(crypto::Evp(k), &w);
    return crypto::EncodePEM("RSA PRIVATE KEY", der);
  };
  struct Case {
    std::string pem, want;  // want empty: a 2048-bit key
  } cases[] = {
      {crypto::MarshalPrivateKeyPEM(AppKey()), ""},
      {"junk before\n" + pkcs1(AppKey()), ""},
      {"no block", "bugintake: the App key isn't PEM"},
      {crypto::EncodePEM("EC PRIVATE KEY", ToBytes("x")),
       "bugintake: the App key is a \"EC PRIVATE KEY\" block, not an RSA private key"},
      {pkcs1(small), "bugintake: the App key is 1024 bits (min 2048)"},
      {crypto::MarshalPrivateKeyPEM(small), "bugintake: the App key is 1024 bits (min 2048)"},
      {crypto::MarshalPrivateKeyPEM(ec), "bugintake: the App key isn't RSA"},
      {crypto::EncodePEM("PRIVATE KEY", ToBytes("not der")),
       "bugintake: the App key doesn't parse (PKCS#8)"},
      {crypto::EncodePEM("RSA PRIVATE KEY", ToBytes("not der")),
       "bugintake: the App key doesn't parse (PKCS#1)"},
  };
  for (const Case& c : cases) {
    Result<crypto::PrivateKey> k = parseKey(AsBytes(c.pem));
    if (c.want.empty()) {
      ASSERT_TRUE(k) << k.error().text();
      EXPECT_EQ(k->Public(), AppKey().Public());
    } else {
      ASSERT_FALSE(k) << c.want;
      EXPECT_EQ(k.error().text(), c.want);
    }
  }
}

// A token broader than asked for is refused and not cached; a good one is
// kept until 5 minutes before it expires.
TEST_F(Fixture, InstallationToken) {
  const std::string scope =
      "github: the installation token isn't scoped to korvel-dev/korvel-bugs alone; refused";
  struct Spoil {
    std::function<void(Tracker&)> spoil;
    std::string want;
  } spoils[] = {
      {[](Tracker& t) { t.token_repos.push_back("korvel-dev/other"); }, scope},
      {[](Tracker& t) { t.selection = "all"; }, scope},
      {[](Tracker& t) { t.token_repos = {"korvel-dev/other"}; }, scope},
      {[](Tracker& t) { t.perms["contents"] = "read"; },
       "github: the installation token's permissions aren't exactly the 2 asked for (3 listed); "
       "refused"},
      {[](Tracker& t) { t.perms["issues"] = "read"; },
       "github: the installation token's permissions aren't exactly the 2 asked for (2 listed); "
       "refused"},
      {[](Tracker& t) { t.token_life_s = 0; },
       "github: the installation token answer has no token or is already expired"},
  };
  for (const Spoil& s : spoils) {
    Tracker saved_defaults;  // a fresh tracker's settings to restore
    s.spoil(t_);
    for (int i = 0; i < 2; ++i) {
      Result<std::string> tok = client_->token(ctx_);
      ASSERT_FALSE(tok) << s.want;
      EXPECT_EQ(tok.error().text(), s.want);
    }
    std::lock_guard l(t_.mu);
    t_.token_repos = saved_defaults.token_repos;
    t_.selection = saved_defaults.selection;
    t_.perms = saved_defaults.perms;
    t_.token_life_s = saved_defaults.token_life_s;
  }
  // Nothing refused was cached: each try asked again.
  EXPECT_EQ(t_.tokens_issued, 12);
  t_.Requests("/app/installations/77/access_tokens");
  {
    Seen s = t_.Requests("/app/installations/77/access_tokens").back();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(
        s.body,
        R"({"repositories":["korvel-bugs"],"permissions":{"issues":"write","metadata":"read"}})");
  }
  std::string tok = *client_->token(ctx_);
  t_.now_s += 3600 - 301;
  EXPECT_EQ(*client_->token(ctx_), tok);
  t_.now_s += 61;  // 4 minutes before expiry
  EXPECT_NE(*client_->token(ctx_), tok);
  EXPECT_EQ(t_.tokens_issued, 14);
}

TEST_F(Fixture, FileCommentLabelAndHeaders) {
  ASSERT_EQ(*client_->FileIssue(ctx_, kBug + ": crash", "body", {"area:vpn"}), 1);
  ASSERT_EQ(*client_->AddComment(ctx_, 1, "more"), 9001);
  ASSERT_TRUE(client_->SetLabels(ctx_, 1, {}));
  std::vector<Seen> s = t_.Requests("/repos/");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].body, R"({"title":")" + kBug + R"(: crash","body":"body","labels":["area:vpn"]})");
  EXPECT_EQ(s[0].auth, "Bearer ghs_token1");
  EXPECT_EQ(s[1].target, "/repos/korvel-dev/korvel-bugs/issues/1/comments");
  EXPECT_EQ(s[2].method, "PUT");
  EXPECT_EQ(s[2].body, R"({"labels":[]})");
  EXPECT_TRUE(waits_.empty());
}

// The request loop's answers to rate limits, 5xx, 401 and redirects.
TEST_F(Fixture, RetriesAndRateLimits) {
  const std::string labels = "/repos/korvel-dev/korvel-bugs/issues/1/labels";
  ASSERT_TRUE(client_->token(ctx_));  // so the scripts meet the issue requests

  // Retry-After 120: a RateLimitError two minutes ahead, at once.
  t_.Script(labels, 429, {{"Retry-After", "120"}});
  Status st = client_->SetLabels(ctx_, 1, {});
  ASSERT_FALSE(st);
  ASSERT_TRUE(As<RateLimitError>(st.error()));
  EXPECT_EQ(As<RateLimitError>(st.error())->Until, Time(seconds(t_.now_s + 120)));
  EXPECT_EQ(st.error().text(),
            "github: rate limited until " + FormatRFC3339(Time(seconds(t_.now_s + 120))));
  EXPECT_TRUE(Retryable(st.error()));
  EXPECT_TRUE(waits_.empty());

  // Retry-After 5 waits 5 s and tries again without back-off, even when not retried.
  t_.Script("/repos/korvel-dev/korvel-bugs/issues", 403, {{"Retry-After", "5"}});
  ASSERT_TRUE(client_->FileIssue(ctx_, "t", "", {}));
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{seconds(5)}));
  waits_.clear();

  // "secondary rate limit" in capitals waits 60 s; a plain 403 is an APIError once.
  t_.Script(labels, 403, {}, R"({"message":"You have exceeded a SECONDARY RATE LIMIT"})");
  ASSERT_TRUE(client_->SetLabels(ctx_, 1, {}));
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{seconds(60)}));
  waits_.clear();
  t_.Script(labels, 403, {}, R"({"message":"Resource not accessible\u0001 by integration"})");
  st = client_->SetLabels(ctx_, 1, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "github: PUT /repos/korvel-dev/korvel-bugs/issues/1/labels: HTTP 403: Resource not "
            "accessible by integration");
  EXPECT_EQ(As<APIError>(st.error())->Status, 403);
  EXPECT_FALSE(Retryable(st.error()));
  EXPECT_TRUE(waits_.empty());

  // X-RateLimit-Remaining 0 waits until the reset, plus a second.
  t_.Script(labels, 403,
            {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", std::to_string(t_.now_s + 9)}});
  ASSERT_TRUE(client_->SetLabels(ctx_, 1, {}));
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{seconds(10)}));
  waits_.clear();

  // A 503 on a retried request: 5 attempts, back-off of 1, 2, 4, 8 s plus up to a quarter.
  for (int i = 0; i < 5; ++i) t_.Script(labels, 503, {}, R"({"message":"busy"})");
  st = client_->SetLabels(ctx_, 1, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "github: PUT /repos/korvel-dev/korvel-bugs/issues/1/labels: HTTP 503: busy");
  EXPECT_TRUE(Retryable(st.error()));
  ASSERT_EQ(waits_.size(), 4u);
  for (int r = 0; r < 4; ++r) {
    std::chrono::nanoseconds d = seconds(1 << r);
    EXPECT_GE(waits_[r], d);
    EXPECT_LE(waits_[r], d + d / 4);
  }
  waits_.clear();
  // The same on FileIssue is returned after the first attempt.
  t_.Script("/repos/korvel-dev/korvel-bugs/issues", 503, {}, R"({"message":"busy"})");
  t_.Script("/repos/korvel-dev/korvel-bugs/issues", 201, {}, R"({"number":99})");
  Result<int> filed = client_->FileIssue(ctx_, "t", "", {});
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().text(),
            "github: POST /repos/korvel-dev/korvel-bugs/issues: HTTP 503: busy");
  EXPECT_TRUE(waits_.empty());
  t_.script.clear();

  // A redirect is a transport failure, not followed.
  t_.Script("/repos/korvel-dev/korvel-bugs/issues", 302, {{"Location", "http://127.0.0.1:1/x"}});
  filed = client_->FileIssue(ctx_, "t", "", {});
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().text(),
            "github: POST /repos/korvel-dev/korvel-bugs/issues: bugintake: redirect refused");
  EXPECT_TRUE(Retryable(filed.error()));

  // Five short waits in a row: still rate limited.
  for (int i = 0; i < 5; ++i) t_.Script(labels, 429, {{"Retry-After", "1"}});
  st = client_->SetLabels(ctx_, 1, {});
  EXPECT_EQ(st.error().text(),
            "github: PUT /repos/korvel-dev/korvel-bugs/issues/1/labels: still rate limited after 5 "
            "attempts");

  // No error text names a token.
  for (const Seen& s : t_.Requests()) {
    std::string tok = s.auth.substr(7);
    EXPECT_EQ(st.error().text().find(tok), std::string::npos);
    EXPECT_EQ(filed.error().text().find(tok), std::string::npos);
  }
}

TEST_F(Fixture, A401DropsTheTokenOnce) {
  const std::string issue = "/repos/korvel-dev/korvel-bugs/issues/1";
  t_.issues[1] = {.title = kBug + ": x"};
  ASSERT_TRUE(client_->token(ctx_));
  // A first 401 takes a new token and tries again at once.
  t_.Script(issue, 401, {}, R"({"message":"Bad credentials"})");
  ASSERT_TRUE(client_->EditBody(ctx_, 1, "new"));
  EXPECT_EQ(t_.tokens_issued, 2);
  EXPECT_TRUE(waits_.empty());
  // A second 401 in the same call is the error.
  t_.Script(issue, 401, {}, R"({"message":"Bad credentials"})");
  t_.Script(issue, 401, {}, R"({"message":"Bad credentials"})");
  Status st = client_->EditBody(ctx_, 1, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "github: PATCH /repos/korvel-dev/korvel-bugs/issues/1: HTTP 401: Bad credentials");
  // A 401 to the App drops the key: the next attempt reads the source again.
  t_.now_s += 3600;  // the cached token has expired: the App asks for one
  t_.Script("/app/installations", 401);
  ASSERT_TRUE(client_->EditBody(ctx_, 1, "again"));
  EXPECT_EQ(keys_->reads, 2);
}

TEST_F(Fixture, FindFiledPages) {
  for (int n = 1; n <= 150; ++n) t_.issues[n] = {.title = "bug_01HAAAAAAAAAAAAAAAAAAAAAAA: other"};
  for (int n = 1; n <= 100; ++n) t_.list.push_back(n);
  // Exactly 100 on page 1 and none on page 2: page 2 is read, none filed.
  ASSERT_EQ(*client_->FindFiled(ctx_, kBug, Time(seconds(1'700'000'000))), 0);
  std::vector<Seen> pages = t_.Requests("/repos/korvel-dev/korvel-bugs/issues?");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(
      pages[1].target,
      "/repos/korvel-dev/korvel-bugs/issues?state=all&since=2023-11-14T22:13:20Z&sort=created&"
      "direction=asc&per_page=100&page=2");
  // A match on page 2; one by a person with the same title is passed over.
  for (int n = 101; n <= 150; ++n) t_.list.push_back(n);
  t_.issues[120].title = kBug + ": crash";
  t_.issues[120].type = "User";
  t_.issues[130].title = kBug + ": crash";
  EXPECT_EQ(*client_->FindFiled(ctx_, kBug, Time(seconds(1'700'000'000))), 130);
  // Ten full pages give up.
  t_.list.clear();
  for (int i = 0; i < 1000; ++i) t_.list.push_back(1 + i % 100);
  Result<int> r = client_->FindFiled(ctx_, kBug, Time(seconds(1'700'000'000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "github: more than 1000 issues since 2023-11-14T22:13:20Z; FindFiled gave up");
}

TEST_F(Fixture, IssueAndItsEditHistory) {
  t_.issues[5] = {.title = kBug + ": crash", .labels = {"bug:new", "area:vpn"}};
  t_.issues[6] = {.title = "pr", .pull = true};
  // 101 edits, all by the App, only 100 listed: edited by others.
  std::vector<std::pair<std::string, std::string>> mine(100, {"Bot", std::string(kSlug) + "[bot]"});
  History(101, mine);
  github::Issue is = *client_->GetIssue(ctx_, 5);
  EXPECT_EQ(is.Number, 5);
  EXPECT_EQ(is.Labels, (std::vector<std::string>{"bug:new", "area:vpn"}));
  EXPECT_TRUE(is.ByApp);
  EXPECT_TRUE(is.EditedByOther);
  History(2, {{"Bot", std::string(kSlug)}, {"Bot", std::string(kSlug) + "[bot]"}});
  EXPECT_FALSE(client_->GetIssue(ctx_, 5)->EditedByOther);
  History(2, {{"Bot", std::string(kSlug)}, {"User", std::string(kSlug)}});
  EXPECT_TRUE(client_->GetIssue(ctx_, 5)->EditedByOther);
  History(1, {{"", ""}});  // an editor that is gone
  EXPECT_TRUE(client_->GetIssue(ctx_, 5)->EditedByOther);
  t_.Script("/graphql", 200, {},
            R"({"errors":[{"type":"NOT_FOUND","message":"no\nissue"},{},{"message":"x"}]})");
  EXPECT_EQ(client_->GetIssue(ctx_, 5).error().text(),
            "github: issue 5: the edit history couldn't be read: NOT_FOUND: noissue (+2 more)");
  t_.Script("/graphql", 200, {}, R"({"data":{"repository":null}})");
  EXPECT_EQ(client_->GetIssue(ctx_, 5).error().text(),
            "github: issue 5: the edit history couldn't be read");
  EXPECT_EQ(client_->GetIssue(ctx_, 6).error().text(),
            "github: issue 6: the answer is not that issue");
  Seen q = t_.Requests("/graphql").front();
  EXPECT_EQ(
      q.body,
      R"({"query":"query($n:Int!){repository(owner:\"korvel-dev\",name:\"korvel-bugs\"){issue(number:$n){userContentEdits(first:100){totalCount nodes{editor{__typename login}}}}}}","variables":{"n":5}})");
}

TEST_F(Fixture, RemoveFiledScrubsOnlyTheAppsFiling) {
  t_.issues[3] = {.title = kOtherBug + ": crash"};
  t_.issues[4] = {.title = kBug + ": crash", .gone = true};
  t_.issues[7] = {.title = kBug + ": crash", .labels = {"bug:new"}, .comments = 101};
  t_.issues[8] = {.title = kBug + ": crash", .type = "User"};

  Status st = client_->RemoveFiled(ctx_, kBug, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "bugintake: issue #3 isn't the App's filing of " + kBug + "; not removed");
  EXPECT_FALSE(client_->RemoveFiled(ctx_, kBug, 8));
  EXPECT_TRUE(client_->RemoveFiled(ctx_, kBug, 4));  // 410: already gone
  for (const Seen& s : t_.Requests("/repos/")) EXPECT_EQ(s.method, "GET") << s.target;
  EXPECT_EQ(t_.issues[3].title, kOtherBug + ": crash");

  ASSERT_TRUE(client_->RemoveFiled(ctx_, kBug, 7));
  EXPECT_EQ(t_.issues[7].title, kBug + ": Removed");
  EXPECT_EQ(t_.issues[7].body,
            "This report was removed (withdrawn, retention ended or the org was deleted).");
  EXPECT_TRUE(t_.issues[7].labels.empty());
  EXPECT_EQ(t_.deleted.size(), 101u);  // two pages of comments, every one deleted
  // A comment already gone is no failure.
  t_.Script("/repos/korvel-dev/korvel-bugs/issues/comments/5", 404);
  EXPECT_TRUE(client_->DeleteComment(ctx_, 5));
}

// The Key Vault source: the managed identity's token from an IMDS fake, the
// secret from a Key Vault fake over TLS on loopback.
TEST(KeyVault, ReadsTheSecret) {
  net::testing::Issued ca, leaf;
  net::testing::Issue(ca, "test CA", nullptr, true);
  net::testing::Issue(leaf, "vault", &ca, false, "IP:127.0.0.1");
  std::mutex mu;
  std::vector<std::string> imds_seen, vault_seen;
  net::HttpServer imds({}, [&](const net::Request& r) {
    std::lock_guard l(mu);
    imds_seen.push_back(r.target + " " + r.headers.Get("Metadata"));
    return net::MakeResponse(
        200, "application/json",
        R"({"access_token":"mi-token","expires_on":"4102444800","resource":"https://vault.azure.net"})");
  });
  uint16_t imds_port = *imds.ListenTcp("127.0.0.1:0");
  std::string answer_body;
  int answer_status = 200;
  net::HttpServer vault({}, [&](const net::Request& r) {
    std::lock_guard l(mu);
    vault_seen.push_back(r.target + " " + r.headers.Get("Authorization"));
    return net::MakeResponse(answer_status, "application/json", answer_body);
  });
  uint16_t vault_port =
      *vault.ListenTls("127.0.0.1:0", {.cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});

  Result<std::shared_ptr<const KeySource>> src =
      NewKeyVaultKey("https://myvault.vault.azure.net/", "app-key", "mi-client");
  ASSERT_TRUE(src);
  auto kv =
      std::const_pointer_cast<KeyVaultKey>(std::dynamic_pointer_cast<const KeyVaultKey>(*src));
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->VaultURL, "https://myvault.vault.azure.net");
  auto mi = std::dynamic_pointer_cast<signer::IMDSToken>(kv->Token);
  ASSERT_TRUE(mi);
  EXPECT_EQ(mi->ClientID, "mi-client");
  mi->Endpoint = "/metadata/identity/oauth2/token";
  mi->HTTP = std::make_shared<net::HttpClient>(net::ClientOptions{
      .base_url = "http://127.0.0.1:" + std::to_string(imds_port), .no_proxy = true});
  kv->HTTP = std::make_shared<net::HttpClient>(
      net::ClientOptions{.base_url = "https://127.0.0.1:" + std::to_string(vault_port),
                         .no_proxy = true,
                         .tls = {.ca_pem = ca.cert_pem}});

  Context ctx = Context::Background();
  answer_body =
      R"({"value":"-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n","id":"x"})";
  Result<Bytes> got = kv->AppKey(ctx);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(AsText(*got), "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");
  ASSERT_EQ(vault_seen.size(), 1u);
  EXPECT_EQ(vault_seen[0], "/secrets/app-key?api-version=7.4 Bearer mi-token");
  EXPECT_NE(imds_seen[0].find("client_id=mi-client"), std::string::npos);
  EXPECT_NE(imds_seen[0].find("resource=https%3A%2F%2Fvault.azure.net"), std::string::npos)
      << imds_seen[0];

  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {403, R"({"error":"Forbidden"})", "key vault: secret app-key: HTTP 403"},
      {200, R"({"value":""})", "key vault: secret app-key: no value"},
      {200, "not json", "key vault: secret app-key: no value"},
  };
  for (const Case& c : cases) {
    answer_status = c.status;
    answer_body = c.body;
    Result<Bytes> r = kv->AppKey(ctx);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }

  // Refused when built, before any request.
  for (std::string_view bad :
       {"https://myvault.vault.azure.net:443", "https://myvault.vault.azure.net/x",
        "https://myvault.vault.azure.net?x=1", "https://u@myvault.vault.azure.net",
        "https://myvault.example.net", "http://myvault.vault.azure.net"}) {
    Result<std::shared_ptr<const KeySource>> r = NewKeyVaultKey(bad, "app-key", "mi-client");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(
        r.error().text().starts_with("bugintake: vault_url \"" + std::string(bad) + "\" isn't "))
        << r.error().text();
  }
}

// The key file: mode 0600 read, 0640 refused before reading.
TEST(FileKey, Mode) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ghkey" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string p = (dir / "app.pem").string();
  std::ofstream(p) << "pem";
  ::chmod(p.c_str(), 0600);
  EXPECT_EQ(AsText(*FileKey(p)->AppKey(Context::Background())), "pem");
  ::chmod(p.c_str(), 0640);
  Result<Bytes> r = FileKey(p)->AppKey(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the key file " + p + " is readable by group or others (mode -rw-r-----)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::github
