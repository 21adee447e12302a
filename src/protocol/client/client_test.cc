/*
 * Runs a Client against a loopback HTTP server that checks requests with VerifyRequest and answers
 * with envelopes sealed by keys the fixture holds. SetUp seals a chain of four trust documents,
 * and Config makes settings for a client that starts either with only the anchor pinned or at a
 * chosen epoch. A test shapes the reply by replacing answer_, then compares the error text and the
 * epoch reached. The server's threads read answer_ without a lock, so it is replaced only between
 * exchanges; seen_ is shared under mu_.
 */
#include "protocol/client/client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/verify.h"

namespace korvel::protocol::client {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const Time kNow = FromUnixSeconds(1'800'000'000);

// The seed is b repeated 32 times, so a given b yields the same key pair on every run and
// different values keep the roles apart.
std::shared_ptr<Ed25519Signer> Key(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return NewEd25519Signer(Ed25519KeyFromSeed(seed));
}

// A device API on loopback that checks each request with the real request
// verification and answers with sealed "ctl-resp" envelopes. Each test
// shapes the answer through `answer`.
class ClientTest : public ::testing::Test {
 protected:
  // anchor_ signs trust documents, ctl_ is the controller key they list, and dev_ signs requests.
  // stranger_ is in no trust document and unknown to the server's lookup.
  std::shared_ptr<Ed25519Signer> anchor_ = Key(1), ctl_ = Key(2), dev_ = Key(3), stranger_ = Key(4);
  std::vector<std::string> chain_;  // chain_[e]: the trust document of epoch e for "ctl_1"
  NonceCache nonces_{seconds(240)};

  struct Seen {
    std::string path, content_type;
    Bytes body;  // the decoded request body
  };
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Makes the answer from the decoded request body; defaults to a plain
  // success carrying chain_[1].
  std::function<net::Response(const Bytes& body)> answer_;

  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;

  void SetUp() override {
    std::optional<std::string> prev;
    // Each prev is the hash of the sealed envelope before it, so chain_[2] follows only chain_[1];
    // epoch 0 has no prev.
    for (int e = 0; e < 4; ++e) {
      chain_.push_back(TrustEnvelope(MakeTrust(e, prev, "ctl_1"), *anchor_));
      prev = EnvelopeHash(chain_.back());
    }
    answer_ = [this](const Bytes& body) { return Answer(Success(body), {chain_[1]}); };
    net::ServerOptions opts;
    opts.worker_threads = 2;
    opts.io_threads = 1;
    opts.max_body_bytes = 8 << 20;
    server_ = std::make_unique<net::HttpServer>(
        opts, [this](const net::Request& r) { return Handle(r); });
    port_ = *server_->ListenTcp("127.0.0.1:0");
  }
  void TearDown() override { server_->Close(); }

  // The listed controller key is ctl_'s whatever id is given, so a document naming "ctl_2" can
  // travel in an answer that ctl_ signs.
  TrustDoc MakeTrust(int64_t epoch, std::optional<std::string> prev, std::string controller) {
    TrustDoc d;
    d.pv = 1;
    d.org = "org_1";
    d.epoch = epoch;
    d.prev = std::move(prev);
    PublicKey a = anchor_->Public(), c = ctl_->Public();
    d.anchor = TrustKeyOf(a.Alg, a.Raw, Time{});
    d.controller = {std::move(controller),
                    {"https://ctl"},
                    std::nullopt,
                    {TrustKeyOf(c.Alg, c.Raw, kNow + hours(24))}};
    d.not_before = FormatRFC3339(kNow - seconds(60));
    return d;
  }
  static std::string TrustEnvelope(const TrustDoc& d, const Signer& by) {
    return Seal(by, "trust", json::Marshal(d), false)->Marshal();
  }

  // Has three ways out: a request that can't be verified gets a plain, unsealed 401; one that
  // verifies but is refused, such as for a late timestamp, gets a sealed error bound to its body;
  // the rest go to answer_.
  net::Response Handle(const net::Request& r) {
    std::string op = r.path.substr(std::string("/v1/").size());
    VerifyOptions vo;
    vo.lookup = [this](std::string_view kid) -> Result<PublicKey> {
      if (kid == dev_->Public().Kid()) return dev_->Public();
      return Fail(kErrUnauthenticated);
    };
    vo.aud = "ctl_1";
    vo.nonces = &nonces_;
    vo.now = [] { return kNow; };
    Verification v = VerifyRequest(r.body, op, vo);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the verdict, so a refused request is listed too, with an empty body if it
      // didn't verify.
      seen_.push_back(
          Seen{r.path, r.headers.Get("Content-Type"), v.verified ? v.verified->Body : Bytes{}});
    }
    if (!v.verified)
      return net::MakeResponse(401, "application/json", "{\"error\":\"unauthenticated\"}");
    if (!v.status) {
      const ProtoError* pe = As<ProtoError>(v.status.error());
      return Answer(ErrorResp(v.verified->Body, kNow, *pe), {chain_[1]});
    }
    return answer_(v.verified->Body);
  }

  static Resp Success(const Bytes& body) { return RespondTo(body, kNow); }
  // Puts the documents in as raw JSON, so their text stays what EnvelopeHash was taken over. A
  // null by means ctl_ signs.
  net::Response Answer(Resp resp, std::vector<std::string> docs, const Signer* by = nullptr) {
    for (std::string& d : docs) resp.docs.push_back(json::RawJson{std::move(d)});
    std::string body = Seal(by ? *by : *ctl_, "ctl-resp", json::Marshal(resp), false)->Marshal();
    return net::MakeResponse(200, "application/json", std::move(body));
  }

  // Without an epoch the client knows only the anchor's key id and must take its first trust
  // document from an answer. With one, chain_[epoch] is evaluated straight from that unpinned
  // state, so Config(1) starts at epoch 1 without having seen epoch 0.
  ClientConfig Config(std::optional<int> epoch = std::nullopt) {
    ClientConfig c;
    c.BaseURL = "http://127.0.0.1:" + std::to_string(port_) + "///";
    c.Key = dev_;
    c.Counter = NewDeviceCounter(1000);
    c.Org = "org_1";
    c.Aud = "ctl_1";
    c.Trust.pinned_anchor = anchor_->Public().Kid();
    if (epoch) {
      Result<TrustEvaluation> ev = c.Trust.Evaluate(chain_[*epoch], kNow);
      EXPECT_TRUE(ev) << ev.error().text();
      c.Trust = ev->state;
    }
    c.Now = [] { return kNow; };
    return c;
  }

  static int64_t EpochOf(const Client& c) {
    TrustState s = c.TrustSnapshot();
    return s.current ? s.current->epoch : -1;
  }
  // Gives an empty text on success, so comparing it with an expected error also fails when the
  // call unexpectedly succeeds.
  static std::string ErrText(const ClientOutcome& o) {
    return o.status ? "" : o.status.error().text();
  }
  const std::string kV = "protocol: response failed verification: ";
};

// The URL ends in "///", and the path seen must still be "/v1/checkin". The client starts with no
// current document, so the one in the answer has to supply the key that verifies that same answer.
TEST_F(ClientTest, FirstContactTrimsTheBaseURLAndPinsTrust) {
  Client c(Config());
  ClientOutcome o = c.Do(Context::Background(), "checkin", c.Common("checkin"));
  ASSERT_TRUE(o.status) << ErrText(o);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->pv, 1);
  EXPECT_EQ(o.result->req, BodyHash(o.result->ReqBody));
  EXPECT_FALSE(o.result->Staged);
  EXPECT_EQ(EpochOf(c), 1);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].path, "/v1/checkin");
  EXPECT_EQ(seen_[0].content_type, "application/json");
  EXPECT_EQ(seen_[0].body, o.result->ReqBody);
}

TEST_F(ClientTest, EnrollIntroducesItsKey) {
  Client c(Config());
  EnrollReq req;
  static_cast<ReqCommon&>(req) = c.Common("enroll");
  req.code = "0123-ABCD-1XYZ";
  ClientOutcome o = c.Do(Context::Background(), "enroll", req);
  ASSERT_TRUE(o.status) << ErrText(o);
}

// The answer is properly signed and carries the next trust document, epoch 2, but is bound to the
// body "{}". The epoch staying at 1 shows that a document from a rejected answer isn't kept.
TEST_F(ClientTest, AnswerForAnotherRequestMovesNothing) {
  Client c(Config(1));
  answer_ = [this](const Bytes&) { return Answer(Success(ToBytes("{}")), {chain_[2]}); };
  ClientOutcome o = c.Do(Context::Background(), "checkin", c.Common("checkin"));
  EXPECT_EQ(ErrText(o), kV + "req doesn't match the request");
  EXPECT_TRUE(Is(o.status.error(), kErrResponseVerification));
  EXPECT_FALSE(o.result);
  EXPECT_EQ(EpochOf(c), 1);
}

TEST_F(ClientTest, TrustChainsInOneAnswer) {
  Client forward(Config(1));
  answer_ = [this](const Bytes& b) { return Answer(Success(b), {chain_[2], chain_[3]}); };
  ASSERT_TRUE(forward.Do(Context::Background(), "checkin", forward.Common("checkin")).status);
  EXPECT_EQ(EpochOf(forward), 3);

  // Out of order, epoch 3 does not follow 1 and is passed over; 2 is taken.
  Client backward(Config(1));
  answer_ = [this](const Bytes& b) { return Answer(Success(b), {chain_[3], chain_[2]}); };
  ASSERT_TRUE(backward.Do(Context::Background(), "checkin", backward.Common("checkin")).status);
  EXPECT_EQ(EpochOf(backward), 2);
}

// A forged document is fatal only when it is needed: the fresh client has no other source for the
// controller's key, while the pinned one passes it over and verifies under epoch 1.
TEST_F(ClientTest, BadTrustDocument) {
  const std::string forged = TrustEnvelope(MakeTrust(1, std::nullopt, "ctl_1"), *stranger_);
  answer_ = [&](const Bytes& b) { return Answer(Success(b), {forged}); };
  Client fresh(Config());
  ClientOutcome o = fresh.Do(Context::Background(), "checkin", fresh.Common("checkin"));
  EXPECT_EQ(ErrText(o), kV + "trust doc: trust: not signed by the pinned anchor");
  Client pinned(Config(1));
  o = pinned.Do(Context::Background(), "checkin", pinned.Common("checkin"));
  EXPECT_TRUE(o.status) << ErrText(o);
  EXPECT_EQ(EpochOf(pinned), 1);

  answer_ = [this](const Bytes& b) { return Answer(Success(b), {}); };
  Client none(Config());
  EXPECT_EQ(ErrText(none.Do(Context::Background(), "checkin", none.Common("checkin"))),
            kV + "no trust doc to verify the controller with");
}

TEST_F(ClientTest, SignerAndSignatureChecks) {
  Client c(Config(1));
  answer_ = [this](const Bytes& b) { return Answer(Success(b), {}, stranger_.get()); };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))),
            kV + "signer " + stranger_->Public().Kid() +
                " isn't a controller key of the current trust doc");

  // Swaps the body under the existing signature: the signer's key id is still accepted, so the
  // failure comes from the signature itself.
  answer_ = [this](const Bytes& b) {
    net::Response r = Answer(Success(b), {});
    Envelope env = *ParseEnvelope(r.body, kResponseLimit);
    Resp other = Success(b);
    other.status = "pending";
    env.b = B64UrlEncode(json::Marshal(other));
    r.body = env.Marshal();
    return r;
  };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))), kV + "signature");

  answer_ = [this](const Bytes& b) {
    Resp r = Success(b);
    std::string body = Seal(*ctl_, "doc", json::Marshal(r), false)->Marshal();
    return net::MakeResponse(200, "application/json", body);
  };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))),
            kV + "not a ctl-resp envelope");

  answer_ = [](const Bytes&) {
    return net::MakeResponse(503, "application/json",
                             "{\"error\":\"unavailable\",\"retry_after_s\":10}");
  };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))),
            kV + "not a ctl-resp envelope");

  // The signature is good here, so the repeated key is caught only when the body is decoded
  // strictly.
  answer_ = [this](const Bytes& b) {
    std::string body =
        Seal(*ctl_, "ctl-resp", std::string_view("{\"pv\":1,\"pv\":1}"), false)->Marshal();
    return net::MakeResponse(200, "application/json", body);
  };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))),
            kV + "protocol: not strict JSON: duplicate key \"pv\"");
  EXPECT_EQ(EpochOf(c), 1);
}

TEST_F(ClientTest, Unauthenticated) {
  ClientConfig cfg = Config(1);
  cfg.Key = stranger_;  // the server does not know this key
  Client c(cfg);
  ClientOutcome o = c.Do(Context::Background(), "checkin", c.Common("checkin"));
  // The 401 is unsealed, yet it surfaces as kErrUnauthenticated, without the verification prefix
  // in kV.
  EXPECT_EQ(ErrText(o), "unauthenticated");
  EXPECT_TRUE(Is(o.status.error(), kErrUnauthenticated));
}

// A refusal comes back as both a verified result and an error. hwm 500'000 must lift the counter
// that Config started from 1000, so the next request carries at least 500'001.
TEST_F(ClientTest, ReplayResyncsTheCounter) {
  Client c(Config(1));
  answer_ = [this](const Bytes& b) {
    ProtoError pe{"replay", "counter below the window", {}};
    pe.Resp.hwm = 500'000;
    return Answer(ErrorResp(b, kNow, pe), {});
  };
  ClientOutcome o = c.Do(Context::Background(), "checkin", c.Common("checkin"));
  ASSERT_TRUE(o.result);
  EXPECT_EQ(ErrText(o), "replay: counter below the window");
  const ProtoError* pe = As<ProtoError>(o.status.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Resp.hwm, std::optional<uint64_t>(500'000));
  EXPECT_GE(c.Common("checkin").ctr, 500'001u);
}

// The local clock reads an hour before kNow, and the refusal's server_ts is kNow, so the learned
// offset is plus one hour. The retry needs a new common part, since first keeps its old timestamp.
TEST_F(ClientTest, ClockSkewLearnsControlsClock) {
  ClientConfig cfg = Config(1);
  cfg.Now = [] { return kNow - hours(1); };  // this machine runs an hour late
  Client c(cfg);
  ReqCommon first = c.Common("checkin");
  EXPECT_EQ(first.ts, UnixMilli(kNow - hours(1)));
  ClientOutcome o = c.Do(Context::Background(), "checkin", first);
  EXPECT_EQ(ErrText(o), "clock_skew");
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->server_ts, UnixMilli(kNow));
  EXPECT_EQ(c.Offset(), std::chrono::microseconds(hours(1)));
  ReqCommon again = c.Common("checkin");
  EXPECT_EQ(again.ts, UnixMilli(kNow));
  EXPECT_TRUE(c.Do(Context::Background(), "checkin", again).status);
}

// The document is signed by the anchor and chained to epoch 1, so it is valid, but it names
// "ctl_2". The client therefore offers it in Staged and stays at epoch 1.
TEST_F(ClientTest, HandOffIsStagedNotAdopted) {
  Client c(Config(1));
  std::string handoff = TrustEnvelope(MakeTrust(2, EnvelopeHash(chain_[1]), "ctl_2"), *anchor_);
  answer_ = [&](const Bytes& b) { return Answer(Success(b), {handoff}); };
  ClientOutcome o = c.Do(Context::Background(), "checkin", c.Common("checkin"));
  ASSERT_TRUE(o.status) << ErrText(o);
  ASSERT_TRUE(o.result->Staged);
  EXPECT_EQ(o.result->Staged->current->controller.id, "ctl_2");
  EXPECT_EQ(EpochOf(c), 1);
}

// Four threads with five calls each make 20 requests. All must succeed, and 20 distinct counters
// show that no two calls to Common drew the same value.
TEST_F(ClientTest, SharedByThreads) {
  Client c(Config(1));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (c.Do(Context::Background(), "checkin", c.Common("checkin")).status) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  std::lock_guard<std::mutex> lock(mu_);
  std::set<uint64_t> counters;
  for (const Seen& s : seen_) {
    ReqCommon rc;
    ASSERT_TRUE(json::Unmarshal(AsText(s.body), &rc));
    counters.insert(rc.ctr);
  }
  EXPECT_EQ(counters.size(), 20u);
}

// The limit is inclusive: 4194305 spaces are refused for size, while 4194304 get as far as
// envelope parsing and fail there.
TEST_F(ClientTest, OversizeAnswer) {
  Client c(Config(1));
  answer_ = [](const Bytes&) {
    return net::MakeResponse(200, "application/json", std::string(kResponseLimit + 1, ' '));
  };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))),
            kV + "response over 4194304 bytes");
  // Exactly the limit is read in full and judged as an envelope.
  answer_ = [](const Bytes&) {
    return net::MakeResponse(200, "application/json", std::string(kResponseLimit, ' '));
  };
  EXPECT_EQ(ErrText(c.Do(Context::Background(), "checkin", c.Common("checkin"))),
            kV + "not a ctl-resp envelope");
}

TEST_F(ClientTest, OpenDocs) {
  auto doc_env = [this](std::string kind, std::string content, std::vector<std::string> crit,
                        const Signer& by) {
    Doc d;
    d.pv = 1;
    d.kind = std::move(kind);
    d.org = "org_1";
    d.gen = 3;
    d.fp = ContentFP(content);
    d.media = "application/json";
    d.content = B64UrlEncode(content);
    d.crit = std::move(crit);
    return Seal(by, "doc", json::Marshal(d), false)->Marshal();
  };
  Client empty(Config());
  EXPECT_TRUE(Is(empty.OpenDocs(Resp{}).error(), kErrResponseVerification));

  ClientConfig cfg = Config(1);
  Client c(cfg);
  Resp r;
  // chain_[2] is a "trust" envelope among the "doc" ones; OpenDocs passes it over, which is why
  // two documents are counted below.
  for (std::string d : {chain_[2], doc_env("names", "{}", {}, *ctl_),
                        doc_env("placement", "[1]", {"placement"}, *ctl_)})
    r.docs.push_back(json::RawJson{d});
  // One critical name that DocCrit lacks fails the whole call, although the "names" document
  // before it is good.
  Result<OpenedDocs> got = c.OpenDocs(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unsupported: crit field placement");

  // The client above holds its own copy of the settings, so this affects only the one made next.
  cfg.DocCrit = {"placement"};
  Client understands(cfg);
  got = understands.OpenDocs(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->docs.size(), 2u);
  EXPECT_EQ(AsText(got->contents.at("placement")), "[1]");
  EXPECT_EQ(got->docs.at("names").gen, 3);

  r.docs.push_back(json::RawJson{doc_env("nft", "x", {}, *stranger_)});
  EXPECT_TRUE(Is(understands.OpenDocs(r).error(), kErrUnauthenticated));
}

}  // namespace
}  // namespace korvel::protocol::client
