// Control's client against the real server on a local socket, and against
// small fake servers for answers the real one never gives.
#include "signer/rpc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/json_impl.h"
#include "net/server.h"
#include "net/test_util.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "signer/rpc/controller_signer.h"
#include "signer/rpc/test_ops.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::EnvelopeResp);
KORVEL_JSON_LOCAL(korvel::signer::SignControllerReq);

namespace korvel::signer {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using net::testing::TempDir;
using testing::EchoReq;
using testing::EchoResp;
using testing::FailReq;

// Echo's answer with its text read as a number.
struct TextAsNumber {
  int64_t text = 0;
};
BOOST_DESCRIBE_STRUCT(TextAsNumber, (), (text))

class RpcClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sock_.status()) << sock_.status().error().text(); }

  std::atomic<int> calls_{0};
  testing::ServedSocket sock_{testing::TestOps(&calls_)};
  Client client_ = UnixClient(sock_.path());
};

TEST_F(RpcClient, CallAnswersAndErrors) {
  EchoResp out;
  ASSERT_TRUE(client_.Call(Context::Background(), "Echo", EchoReq{.text = "hi", .n = 1}, &out));
  EXPECT_EQ(out.text, "hi");
  EXPECT_EQ(out.n, 1);

  struct Case {
    std::string op, kind, text;
    bool owner, home;
  } cases[] = {
      {"Nope", "", "signer Nope: no such operation", false, false},
      {"Fail", "plain", "signer Fail: boom", false, false},
      {"Fail", "owner", "signer Fail: signer: bind: signer: owner approval refused", true, false},
      {"Fail", "home", "signer Fail: signer: home approval refused: no standing", false, true},
      {"Fail", "both",
       "signer Fail: signer: owner approval refused: stale\nsigner: home approval refused: no "
       "standing",
       false, true},
      {"Fail", "floor", "signer Fail: signer: custody floor not met: not attested", false, false},
      {"Fail", "bare-floor", "signer Fail: signer: custody floor not met", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.kind);
    Status st = client_.Call(Context::Background(), c.op, FailReq{.kind = c.kind});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(Is(st.error(), kErrOwnerApprovalRefused), c.owner);
    EXPECT_EQ(Is(st.error(), kErrHomeApprovalRefused), c.home);
    EXPECT_FALSE(Is(st.error(), kErrCustodyFloor));  // a floor refusal matches nothing here
    EXPECT_FALSE(Unanswered(st.error()));            // the signer answered it
  }

  // A body over the limit: the server's 400.
  Status big = client_.Call(Context::Background(), "Size",
                            testing::SizeReq{.data = std::string(kMaxBody, 'x')});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "signer Size: bad body");

  // A 200 that does not fit the target: the decoder's error, no prefix.
  TextAsNumber wrong;
  Status mismatch = client_.Call(Context::Background(), "Echo", EchoReq{.text = "x"}, &wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "json: cannot unmarshal string into field TextAsNumber.text of type int64");
}

TEST_F(RpcClient, TransportFailures) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  Status canceled = client_.Call(ctx, "Echo", EchoReq{});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), kErrCanceled)) << canceled.error().text();
  EXPECT_TRUE(canceled.error().text().starts_with("signer Echo: ")) << canceled.error().text();

  Client gone = UnixClient(sock_.path() + ".missing");
  Status down = gone.Call(Context::Background(), "Echo", EchoReq{});
  ASSERT_FALSE(down);
  EXPECT_TRUE(
      down.error().text().starts_with("signer Echo: Post \"http://signer/v1/signer/Echo\": "))
      << down.error().text();
  ASSERT_EQ(down.error().wrapped().size(), 1u);  // the transport failure itself
  EXPECT_EQ(down.error().text(), "signer Echo: " + down.error().wrapped()[0].text());
  EXPECT_EQ(calls_, 0);
}

// A local socket whose far end takes each connection and then, as told,
// never answers it or reads the request and closes it: a signer frozen, or
// one that died while it held the call.
class MuteSocket {
 public:
  explicit MuteSocket(bool hang_up) : hang_up_(hang_up) {
    path_ = dir_.path() + "/mute.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    if (hang_up_)
      taker_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);  // the request has come
        ::close(c);
      });
  }
  ~MuteSocket() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    if (taker_.joinable()) taker_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  net::testing::TempDir dir_;
  std::string path_;
  bool hang_up_;
  int fd_ = -1;
  std::thread taker_;
};

// Every call the signer didn't answer is marked so, whatever cut it, and
// keeps the transport's own error; a refusal it answered never is.
TEST_F(RpcClient, CallsTheSignerDidNotAnswer) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  MuteSocket frozen(false), died(true);
  struct Case {
    const char* what;
    Client client;
    Context ctx;
    std::string ends;  // how the error text ends
    const Error* is;   // the transport error it still wraps, or null
  } cases[] = {
      {"time-out", UnixClient(frozen.path(), std::chrono::milliseconds(200)), Context::Background(),
       "context deadline exceeded (Client.Timeout exceeded)", &kErrDeadlineExceeded},
      {"closed without an answer", UnixClient(died.path()), Context::Background(), "", nullptr},
      {"no socket", UnixClient(sock_.path() + ".missing"), Context::Background(), "",
       &net::kErrNoListener},
      {"cancelled", client_, ctx, "", &kErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = c.client.Call(c.ctx, "IssueCert", EchoReq{});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Unanswered(st.error()));
    EXPECT_TRUE(st.error().text().starts_with("signer IssueCert: ")) << st.error().text();
    EXPECT_TRUE(st.error().text().ends_with(c.ends)) << st.error().text();
    if (c.is) {
      EXPECT_TRUE(Is(st.error(), *c.is)) << st.error().text();
    }
    EXPECT_FALSE(store::Unavailable(st.error()));
  }
  EXPECT_EQ(calls_, 0);
}

// Answers every request with one fixed response.
class FakeSigner {
 public:
  explicit FakeSigner(net::Response answer)
      : srv_({}, net::Handler([answer](const net::Request&) { return answer; })) {
    path_ = dir_.path() + "/fake.sock";
    EXPECT_TRUE(srv_.ListenUnix(path_));
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  net::HttpServer srv_;
};

TEST(RpcClientAnswers, OddAnswers) {
  {
    FakeSigner f(net::MakeResponse(405, "text/plain; charset=utf-8", "Method Not Allowed\n"));
    Status st = UnixClient(f.path()).Call(Context::Background(), "SignDoc", EchoReq{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "signer SignDoc: HTTP 405");
  }
  {
    FakeSigner f(net::MakeResponse(422, "application/json", "{\"code\":\"owner-approval\"}"));
    Status st = UnixClient(f.path()).Call(Context::Background(), "BindOwner", EchoReq{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "signer BindOwner: HTTP 422");
    EXPECT_TRUE(Is(st.error(), kErrOwnerApprovalRefused));
  }
  {
    // The signer's database trouble stays database trouble for its caller.
    FakeSigner f(net::MakeResponse(
        422, "application/json",
        R"({"error":"store: the database did not answer in time","code":"database"})"));
    Status st = UnixClient(f.path()).Call(Context::Background(), "SignController", EchoReq{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "signer SignController: store: the database did not answer in time");
    EXPECT_TRUE(store::Unavailable(st.error()));
    EXPECT_FALSE(Unanswered(st.error()));  // the signer answered, of its database
  }
  {
    // No target: a 200 is a success whatever its body.
    FakeSigner f(net::MakeResponse(200, "text/html", "<html>not json"));
    Client c = UnixClient(f.path());
    EXPECT_TRUE(c.Call(Context::Background(), "Echo", EchoReq{}));
    EchoResp out;
    EXPECT_FALSE(c.Call(Context::Background(), "Echo", EchoReq{}, &out));
  }
}

TEST(RpcClientAnswers, AnswerIsCutAfterTheLimit) {
  // {"text":"xxx..."} of exactly n bytes.
  auto answer = [](size_t n) {
    return net::MakeResponse(200, "application/json",
                             "{\"text\":\"" + std::string(n - 11, 'x') + "\"}");
  };
  const size_t kRead = kMaxBody + 1;
  for (bool client_limits : {true, false}) {
    SCOPED_TRACE(client_limits ? "UnixClient" : "HTTP client without a limit");
    FakeSigner fits(answer(kRead)), cut(answer(kRead + 1));
    auto make = [&](const std::string& path) {
      if (client_limits) return UnixClient(path);
      return Client{
          .HTTP = std::make_shared<const net::HttpClient>(net::ClientOptions{.unix_socket = path}),
          .Base = "http://signer"};
    };
    EchoResp out;
    Status ok = make(fits.path()).Call(Context::Background(), "Echo", EchoReq{}, &out);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(out.text.size(), kRead - 11);
    Status over = make(cut.path()).Call(Context::Background(), "Echo", EchoReq{}, &out);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "unexpected end of JSON input");
  }
}

// A table with every controller operation, each sealing with the test key
// under the purpose the client is meant to map to it.
OpTable SealOps(const protocol::Signer& key, std::atomic<int>* calls) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"SignResponse", "ctl-resp"}, {"SignDoc", "doc"},        {"SignDiscovery", "disc"},
      {"SignGrant", "grant"},       {"SignFedReq", "fed-req"}, {"SignFedResp", "fed-resp"},
      {"SignDNSReq", "dns-req"},
  };
  OpTable t;
  for (auto [op, purpose] : kMap) {
    t[std::string(op)] = typed(
        [&key, calls, purpose](const Context&, const SignControllerReq& r) -> Result<EnvelopeResp> {
          ++*calls;
          auto env = KORVEL_TRY(protocol::Seal(key, purpose, r.body, false));
          std::string text = env.Marshal();
          return EnvelopeResp{.envelope = Bytes(text.begin(), text.end())};
        });
  }
  return t;
}

TEST(RpcControllerSigner, SealSignAndPublic) {
  auto key = protocol::testing::SeededEd25519(7);
  std::atomic<int> calls{0};
  testing::ServedSocket sock(SealOps(*key, &calls));
  ASSERT_TRUE(sock.status());
  ControllerSigner cs(UnixClient(sock.path()), key->Public());

  EXPECT_EQ(cs.Public().Raw, key->Public().Raw);
  EXPECT_EQ(cs.Public().Alg, "ed25519");
  auto raw = cs.Sign(AsBytes("anything"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), "signer: no raw sign; use SealResp / SealDoc / SealDisc");

  for (std::string_view purpose :
       {"ctl-resp", "doc", "disc", "grant", "fed-req", "fed-resp", "dns-req"}) {
    SCOPED_TRACE(purpose);
    auto env = cs.Seal(Context::Background(), purpose, AsBytes("{\"a\":1}"));
    ASSERT_TRUE(env) << env.error().text();
    EXPECT_EQ(env->p, purpose);  // the operation the purpose maps to
    auto body = env->VerifyAs(purpose, key->Public());
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(AsText(*body), "{\"a\":1}");
  }
  EXPECT_EQ(calls, 7);

  for (std::string_view purpose : {"trust", "home-approval", "registry", "", "DOC"}) {
    auto env = cs.Seal(Context::Background(), purpose, AsBytes("{}"));
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text(),
              "signer: control can't ask for purpose \"" + std::string(purpose) + "\"");
  }
  EXPECT_EQ(calls, 7);  // refused without a call
}

TEST(RpcControllerSigner, AnswerThatIsNotAnEnvelope) {
  OpTable t;
  t["SignDoc"] = typed([](const Context&, const SignControllerReq&) -> Result<EnvelopeResp> {
    return EnvelopeResp{.envelope = Bytes{'{', '}'}};
  });
  testing::ServedSocket sock(std::move(t));
  ASSERT_TRUE(sock.status());
  ControllerSigner cs(UnixClient(sock.path()), protocol::testing::SeededEd25519(1)->Public());
  auto env = cs.Seal(Context::Background(), "doc", AsBytes("{}"));
  ASSERT_FALSE(env);
  auto want = protocol::ParseEnvelope("{}", kMaxBody);
  ASSERT_FALSE(want);
  EXPECT_EQ(env.error().text(), want.error().text());
}

}  // namespace
}  // namespace korvel::signer
