// Test-only: Owners made for real. The Owner part of the sign-up fixture:
// the real signer (its relying party set to the test authenticators'), a
// pending org whose first Owner signs up by invite, later Owners bound
// through an existing Owner's approval, a trigger that makes a cleanup
// fail after the signer acted, and a proxy on the signer's socket that
// forwards requests and can drop the answers. Used from a test's own
// thread; the proxy serves its connections on threads of its own.
#pragma once

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/test_ids.h"
#include "core/access/owner_approval.h"
#include "core/access/owner_bind.h"
#include "core/entry/test_signup_fixture.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "signer/rpc/client.h"
#include "store/db/signin.h"
#include "store/store.h"

namespace korvel::core::testing {

// A local-socket relay in front of the signer. While `drop` is set, the
// first bytes of an answer close the connection instead of reaching the
// caller: the signer has acted, the caller never hears it.
class LossyProxy {
 public:
  LossyProxy(std::string upstream, std::string path)
      : upstream_(std::move(upstream)), path_(std::move(path)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = address(path_);
    ::unlink(path_.c_str());
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_, 16) == 0;
    if (ok_) accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~LossyProxy() {
    stop_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : conns_) t.join();
    if (listen_ >= 0) ::close(listen_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  signer::Client Client() const { return signer::UnixClient(path_); }

  std::atomic<bool> drop{false};
  std::atomic<int> connections{0};
  std::atomic<int> dropped{0};

 private:
  static sockaddr_un address(const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    p.copy(a.sun_path, sizeof a.sun_path - 1);
    return a;
  }
  void acceptLoop() {
    while (!stop_) {
      pollfd p{.fd = listen_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      conns_.emplace_back([this, c] { relay(c); });
    }
  }
  void relay(int client) {
    int up = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = address(upstream_);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (up >= 0) ::close(up);
      ::close(client);
      return;
    }
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                     {.fd = up, .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::write(up, buf, n) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = ::read(up, buf, sizeof buf);
        if (n <= 0) break;
        if (drop) {
          ++dropped;
          break;
        }
        if (::write(client, buf, n) != n) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  std::string upstream_, path_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;
};

// Whether the person has a binding in `of` waiting for an Owner's approval.
inline bool PendingOwnerBindIn(Core& core, const Context& ctx, const OrgID& of,
                               const PersonID& user) {
  bool pending = false;
  EXPECT_TRUE(core.DB->InOrg(ctx, of, [&](store::Tx& tx) -> Status {
    pending = KORVEL_TRY(store::db::PendingOwnerBind(ctx, tx, {.org_id = of, .user_id = user}));
    return Ok();
  }));
  return pending;
}

// A person bound as Owner and the authenticator holding their Owner
// credential.
struct BoundOwner {
  std::string user;
  Joiner joiner;
  Bytes user_handle;  // sent at sign-up; the signer checks assertions carry it
};

// While it lives, the statements `when` names (e.g. "BEFORE DELETE ON
// role_bindings") fail with "cleanup fault" for the rows `cond` picks: a
// cleanup that breaks after the signer acted.
struct SqlFault {
  store::db::qtest::DatabasePart* t;
  std::string on;
  SqlFault(store::db::qtest::DatabasePart* f, std::string_view when, std::string_view cond)
      : t(f), on(std::string(when.substr(when.rfind(' ') + 1))) {
    t->Sql(fmt::format(
        "CREATE FUNCTION owner_test_fault() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF {} "
        "THEN RAISE EXCEPTION 'cleanup fault'; END IF; RETURN CASE TG_OP WHEN 'DELETE' THEN OLD "
        "ELSE NEW END; END $$; CREATE TRIGGER owner_test_fault {} FOR EACH ROW EXECUTE "
        "FUNCTION owner_test_fault()",
        cond, when));
  }
  ~SqlFault() {
    t->Sql(
        fmt::format("DROP TRIGGER owner_test_fault ON {}; DROP FUNCTION owner_test_fault()", on));
  }
};

// The Owner part of a sign-up fixture: one signer for the suite (each test
// makes an org of its own) and the helpers that make Owners through it.
class OwnerPart {
 public:
  explicit OwnerPart(SignupFixture& w)
      : live_signer(w, w.core, SignerPart::Installation::kSuite), w_(w) {}

  // After the sign-up fixture's SetUp.
  void SetUp() {
    live_signer.SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    // The signer checks Owner assertions for the relying party the test
    // authenticators sign for.
    if (live_signer.h->config.rp.id != auth::testing::kTestRpId) {
      live_signer.h->Stop();
      live_signer.h->config.rp.id = std::string(auth::testing::kTestRpId);
      Status started = live_signer.h->Start();
      ASSERT_TRUE(started) << started.error().text();
    }
  }

  // A new pending org, its anchor key made by the signer.
  std::string PendingOrg() {
    auto made = CreateOrg(w_.core, w_.ctx,
                          CreateOrgReq{.handle = fmt::format("own{}", w_.Serial()),
                                       .Actor = "operator:local",
                                       .Pending = true});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // The sign-up request of a person invited as Owner of `of`, registered.
  SignupReq OwnerRequest(const std::string& of, Joiner& j) {
    std::string code = w_.Invite({.role = "owner", .created_by = "operator:local"}, of);
    std::string saved = w_.org;
    w_.org = of;
    SignupReq r = w_.Req(j, code);
    w_.org = saved;
    w_.Register(j, r);
    return r;
  }
  Answered<SignupResp> OwnerSignup(const std::string& of, Joiner& j, Bytes* handle = nullptr) {
    SignupReq r = OwnerRequest(of, j);
    if (handle) *handle = r.user_handle;
    return w_.Run(j, r);
  }

  // o's Owner passkey assertion over a challenge in unpadded base64url.
  static std::string Sign(BoundOwner& o, const std::string& challenge) {
    return o.joiner.authn->Assert(B64UrlDecode(challenge).value_or(Bytes{}), {},
                                  {.user_handle = o.user_handle});
  }

  // A device key known to the instance, for admin-device rows.
  std::string KnownKid() {
    std::string kid = w_.access.Device().kid;
    w_.access.RecordKey(ParsedKey(kid), "");
    return kid;
  }

  // The org's first Owner, bound at sign-up.
  BoundOwner FirstOwner(const std::string& of) {
    BoundOwner o{.joiner = SignupFixture::NewJoiner()};
    auto got = OwnerSignup(of, o.joiner, &o.user_handle);
    EXPECT_TRUE(got.err) << got.err.error().text();
    EXPECT_TRUE(got.answer.owner);
    o.user = got.answer.user;
    return o;
  }

  // approver's Owner passkey approves approval id.
  void Approve(const std::string& of, BoundOwner& approver, const PendingBind& p) {
    Status ok = ApproveOwner(w_.core, w_.ctx, ParsedOrg(of), p.approval_id, "user:" + approver.user,
                             Sign(approver, p.challenge));
    ASSERT_TRUE(ok) << ok.error().text();
  }

  // A later Owner: signed up, approved by approver and finished.
  BoundOwner LaterOwner(const std::string& of, BoundOwner& approver) {
    BoundOwner o{.joiner = SignupFixture::NewJoiner()};
    auto got = OwnerSignup(of, o.joiner, &o.user_handle);
    EXPECT_TRUE(got.err) << got.err.error().text();
    o.user = got.answer.user;
    if (!got.answer.pending) {
      ADD_FAILURE() << "no pending binding";
      return o;
    }
    Approve(of, approver, *got.answer.pending);
    auto done = FinishOwnerBind(w_.core, w_.ctx, ParsedOrg(of), got.answer.pending->approval_id,
                                "user:" + approver.user);
    EXPECT_TRUE(done.err) << done.err.error().text();
    return o;
  }

  SignerPart live_signer;

 private:
  SignupFixture& w_;
};

// The sign-up fixture with the Owner part.
class OwnerFixture : public SignupFixture {
 protected:
  void SetUp() override {
    SignupFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    owner.SetUp();
  }

  OwnerPart owner{*this};
};

}  // namespace korvel::core::testing
