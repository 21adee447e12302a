// The whole system while its parts fail: real `korvel control` and `korvel
// signer` (on swtpm) over a PostgreSQL cluster of this executable's own,
// made with scripts/pg-scratch so that stopping it harms no other test.
// Each case breaks one part while machines check in and an operator
// writes, brings it back, and then reads what the database kept: every
// acknowledged write is there, nothing half-made is, and service comes back
// by itself. The time from a part's return to the first good answer is
// printed ("fault figure ...") for the record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/testing/shell.h"
#include "control/test_control_fixture.h"
#include "core/core.h"
#include "jobs/runner.h"
#include "net/client.h"
#include "protocol/client/client.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/records.h"
#include "protocol/replay.h"
#include "protocol/trust.h"
#include "store/conn.h"
#include "store/locks.h"

namespace korvel::control {
namespace faults_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a shell command to its end: its exit code and standard output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  korvel::testing::ShellRun r = korvel::testing::Shell(cmd);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return {r.rc, std::move(r.out)};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One enrolled machine of an org: its key, counter and pinned trust, and a
// device API client that follows control to wherever it listens now.
struct Machine {
  std::shared_ptr<const protocol::Signer> key;
  std::shared_ptr<protocol::DeviceCounter> counter = std::make_shared<protocol::DeviceCounter>(0);
  protocol::TrustState trust;
  std::string org, dev;
  std::unique_ptr<protocol::client::Client> client;

  std::string base;

  void Connect(const std::string& to) {
    base = to;
    client = std::make_unique<protocol::client::Client>(protocol::client::ClientConfig{
        .HTTP = std::make_shared<net::HttpClient>(net::ClientOptions{.timeout = 20s}),
        .BaseURL = to,
        .Key = key,
        .Counter = counter,
        .Org = org,
        .Aud = "ctl_test",
        .Trust = trust});
  }
  // One check-in: the counter it carried, and the outcome.
  std::pair<uint64_t, protocol::client::ClientOutcome> CheckIn() {
    protocol::CheckinReq req;
    static_cast<protocol::ReqCommon&>(req) = client->Common(protocol::kOpCheckin);
    req.dev = dev;
    uint64_t ctr = req.ctr;
    return {ctr, client->Do(Context::Background(), protocol::kOpCheckin, req)};
  }
};

bool Good(const protocol::client::ClientOutcome& o) {
  return o.status && o.result && o.result->error.empty();
}
std::string Why(const protocol::client::ClientOutcome& o) {
  if (!o.status) return o.status.error().text();
  if (o.result) return o.result->error + ": " + o.result->reason;
  return "no answer";
}

class Faults : public testing::RoadTest {
 public:
  // The executable's own cluster; its port only names its socket, which
  // lives in the cluster's own folder.
  static void SetUpTestSuite() {
    pg_dir_ = tpm::testing::MakeTempDir("korvel-faults-pg-");
    ::chmod(pg_dir_.c_str(), 0755);
    const char* port = std::getenv("KORVEL_FAULTS_PG_PORT");
    auto [rc, url] = Shell(PgScratch("start") + " " + (port ? port : "54391"));
    // Never the shared cluster of the other tests: without our own, the
    // tests fail (under CI) or skip as any test without a database does.
    if (rc == 0 && !url.empty())
      ::setenv("KORVEL_TEST_PG", url.c_str(), 1);
    else
      ::unsetenv("KORVEL_TEST_PG");
  }
  static void TearDownTestSuite() {
    (void)Shell(PgScratch("stop"));
    std::error_code ec;
    std::filesystem::remove_all(pg_dir_, ec);
  }

 protected:
  // Durable (fsync and synchronous commit on): the crashes here must lose
  // no acknowledged commit, or a write made just before one (the last
  // machine's enrolment) is gone after it, and what follows reads as a fault.
  static std::string PgScratch(const std::string& verb) {
    return "KORVEL_PG_DURABLE=1 " + store::testing::PgScratchScript() + " " + verb + " " + pg_dir_;
  }
  // A fast shutdown: every session is cut, open transactions roll back.
  void StopDatabase() {
    auto [rc, out] = Shell(PgScratch("stop"));
    ASSERT_EQ(rc, 0) << out;
  }
  // A crash: every session ends at once, with no goodbye from the server
  // beyond what its dying backends manage to send.
  void CrashDatabase() {
    auto [rc, out] = Shell(PgScratch("crash"));
    ASSERT_EQ(rc, 0) << out;
  }
  // Starts the cluster again and returns once it accepts a connection.
  void StartDatabase() {
    auto [rc, out] = Shell(PgScratch("start") + " " + PortOf(store::testing::ServerUrl()));
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(Eventually(
        [&] { return bool(store::Conn::Connect(Context::Background(), Url(""))); }, 60s));
  }
  static std::string PortOf(const std::string& url) {
    size_t at = url.find("port=");
    return at == std::string::npos ? "54391" : url.substr(at + 5);
  }

  // One value read as the superuser on one kept connection (made again
  // once when it broke, as across a database restart); false (with a
  // failure) when it can't be read.
  template <class T>
  bool Read(const std::string& sql, T* out) const {
    for (int attempt = 0;; ++attempt) {
      if (!sql_) {
        auto c = store::Conn::Connect(Context::Background(), Url(""));
        EXPECT_TRUE(c) << c.error().text();
        if (!c) return false;
        sql_ = std::move(*c);
      }
      Status st = sql_->QueryRow(Context::Background(), sql).Scan(out);
      if (st) return true;
      sql_.reset();
      if (attempt == 1) {
        ADD_FAILURE() << sql << ": " << st.error().text();
        return false;
      }
    }
  }
  // One number; -1 when it can't be read.
  int64_t Count(const std::string& sql) const {
    int64_t n = -1;
    return Read(sql, &n) ? n : -1;
  }
  // The counter the database holds for the machine's key.
  int64_t StoredCounter(const Machine& m) const {
    return Count(
        "SELECT ctr_hwm FROM identity_keys k JOIN devices d ON d.kid = k.kid WHERE d.id = '" +
        m.dev + "'");
  }
  // Sessions holding the scheduler's leader lock on the road's database.
  int64_t Leaders() const {
    return Count(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "AND ((classid::bigint << 32) | objid::bigint) = " +
        std::to_string(store::kSchedulerLockKey));
  }
  // The job rows: each job's runs and whether its last run failed.
  struct JobRow {
    int64_t runs = 0;
    bool failed = false;
  };
  std::map<std::string, JobRow> JobRuns() const {
    std::string text;
    (void)Read(
        "SELECT coalesce(string_agg(name || ' ' || runs || ' ' || (last_error IS NOT NULL)::int, "
        "' ' ORDER BY name), '') FROM job_runs",
        &text);
    std::map<std::string, JobRow> out;
    std::istringstream in(text);
    std::string name;
    JobRow r;
    int failed = 0;
    while (in >> name >> r.runs >> failed) {
      r.failed = failed != 0;
      out[name] = r;
    }
    return out;
  }
  // What control reports of its signer (the doctor's "signer" entry): its
  // attestation record, or a text starting "FAIL: ".
  boost::json::value SignerReport() const {
    Answer a = TryVerb("doctor", "run", "{}");
    EXPECT_TRUE(a.ok) << a.error;
    const boost::json::object* o = a.ok ? a.result.if_object() : nullptr;
    return o && o->contains("signer") ? o->at("signer") : boost::json::value();
  }
  static bool ReportsFailure(const boost::json::value& v) {
    return v.is_string() && v.as_string().starts_with("FAIL: ");
  }

  // Waits (at most limit) until pred holds; whether it did.
  template <class P>
  static bool Eventually(P pred, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // One operator verb over an admin socket, without failing the test: the
  // result, or the refusal's text.
  struct Answer {
    bool ok = false;
    boost::json::value result;
    std::string error;
  };
  Answer TryVerb(const std::string& noun, const std::string& verb, const std::string& args,
                 const std::string& socket = "") const {
    net::HttpClient hc({.base_url = "http://admin",
                        .unix_socket = socket.empty() ? AdminSocket() : socket,
                        .timeout = 30s});
    net::ClientRequest req{.method = "POST",
                           .path = "/v1/admin/" + noun + "/" + verb,
                           .body = R"({"args": )" + args + "}"};
    req.headers.Set("Content-Type", "application/json");
    Result<net::Response> got = hc.Do(Context::Background(), req);
    if (!got) return {.error = got.error().text()};
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(got->body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("ok"))
      return {.error = "HTTP " + std::to_string(got->status) + " " + got->body};
    if (!v.at("ok").as_bool()) return {.error = boost::json::serialize(v)};
    return {.ok = true, .result = v.at("result")};
  }

  // Starts control again over the road as StartRoad left it (config_name
  // in the test's folder); its device API's base URL, or "" with a failure.
  std::string StartControl(std::unique_ptr<testing::ControlProcess>& slot,
                           const std::string& config_name = "control.json") {
    slot = testing::ControlProcess::Start(dir_ + "/" + config_name, dir_,
                                          {{"KORVEL_ROAD_DB", Url("korvel_control")}});
    constexpr std::string_view kOn = "korvel control ctl_test: device API on ";
    std::optional<std::string> line = slot->WaitLine(kOn);
    EXPECT_TRUE(line) << slot->Err();
    if (!line) return "";
    std::string rest = line->substr(kOn.size());
    return "http://" + rest.substr(0, rest.find(','));
  }

  // An org made by the instance operator; its id.
  std::string NewOrg(const std::string& handle) {
    boost::json::value org =
        Verb("org", "create", R"({"handle": ")" + handle + R"(", "no_owner_invite": true})");
    EXPECT_TRUE(org.is_object());
    return org.is_object() ? std::string(org.at("id").as_string()) : "";
  }
  // A join code of the org.
  std::string NewCode(const std::string& handle, const std::string& more = "") {
    boost::json::value minted =
        Verb("code", "create", R"({"org": ")" + handle + R"(", "kind": "device")" + more + "}");
    EXPECT_TRUE(minted.is_object());
    return minted.is_object() ? std::string(minted.at("code").as_string()) : "";
  }
  // A machine of the org, not yet enrolled, pinned to its trust document.
  std::unique_ptr<Machine> NewMachine(const std::string& org_id, const std::string& base) {
    auto m = std::make_unique<Machine>();
    Bytes seed = RandomBytes(32);
    std::array<uint8_t, 32> s{};
    std::copy(seed.begin(), seed.end(), s.begin());
    m->key = std::make_shared<const protocol::Ed25519Signer>(protocol::Ed25519KeyFromSeed(s));
    m->org = org_id;
    Bytes env = TrustEnvelope(org_id);
    auto parsed = protocol::ParseTrustDoc(AsText(env));
    EXPECT_TRUE(parsed) << parsed.error().text();
    if (!parsed) return m;
    m->trust.org = org_id;
    m->trust.pinned_anchor = parsed->doc.anchor.kid;
    auto ev = m->trust.Evaluate(AsText(env), Now());
    EXPECT_TRUE(ev) << ev.error().text();
    if (ev) m->trust = ev->state;
    m->Connect(base);
    return m;
  }
  protocol::client::ClientOutcome Enrol(Machine& m, const std::string& code) {
    protocol::EnrollReq enrol;
    static_cast<protocol::ReqCommon&>(enrol) = m.client->Common("enroll");
    enrol.code = code;
    enrol.host_pub = B64UrlEncode(RandomBytes(32));
    enrol.kind = "endpoint";
    enrol.hostname = "host-" + HexEncode(RandomBytes(3));
    auto got = m.client->Do(Context::Background(), "enroll", enrol);
    if (Good(got)) m.dev = got.result->dev;
    return got;
  }
  // A check-in posted by hand, for the plain answers the client turns into
  // errors.
  net::Response RawCheckIn(Machine& m) {
    protocol::CheckinReq req;
    static_cast<protocol::ReqCommon&>(req) = m.client->Common(protocol::kOpCheckin);
    req.dev = m.dev;
    Result<protocol::Envelope> env = protocol::Seal(*m.key, "dev-req", json::Marshal(req), false);
    EXPECT_TRUE(env) << env.error().text();
    if (!env) return {};
    net::HttpClient hc({.base_url = m.base});
    net::ClientRequest r{.method = "POST", .path = "/v1/checkin", .body = env->Marshal()};
    r.headers.Set("Content-Type", "application/json");
    Result<net::Response> got = hc.Do(Context::Background(), r);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : net::Response{};
  }
  // A check-in's envelope, sealed by the machine, to post by hand.
  static std::string CheckInBody(Machine& m) {
    protocol::CheckinReq req;
    static_cast<protocol::ReqCommon&>(req) = m.client->Common(protocol::kOpCheckin);
    req.dev = m.dev;
    Result<protocol::Envelope> env = protocol::Seal(*m.key, "dev-req", json::Marshal(req), false);
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : "";
  }
  // What one posted check-in got back, and how long it took.
  struct Posted {
    int status = 0;
    std::string body, retry_after, error;
    Clock::duration took{};
  };
  // Posts every body at once, each from a client of its own, and waits for
  // every answer.
  static std::vector<Posted> PostAll(const std::string& base,
                                     const std::vector<std::string>& bodies) {
    std::vector<Posted> out(bodies.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < bodies.size(); ++i) {
      clients.emplace_back([&, i] {
        net::HttpClient hc({.base_url = base, .timeout = 120s});
        net::ClientRequest r{.method = "POST", .path = "/v1/checkin", .body = bodies[i]};
        r.headers.Set("Content-Type", "application/json");
        const auto start = Clock::now();
        Result<net::Response> got = hc.Do(Context::Background(), r);
        out[i].took = Clock::now() - start;
        if (!got) {
          out[i].error = got.error().text();
          return;
        }
        out[i].status = got->status;
        out[i].body = got->body;
        out[i].retry_after = got->headers.Get("Retry-After");
      });
    }
    for (std::thread& t : clients) t.join();
    return out;
  }
  // The answer record inside a sealed answer, or its error as a text.
  static protocol::Resp Opened(const std::string& body) {
    protocol::Resp r;
    auto env = protocol::ParseEnvelope(body, 1 << 20);
    if (!env || env->p != "ctl-resp") {
      r.error = "not a sealed answer: " + body;
      return r;
    }
    auto inner = env->Body();
    if (!inner || !json::Unmarshal(AsText(*inner), &r)) r.error = "no answer record: " + body;
    return r;
  }

  // An org, a machine of it enrolled and checked in once.
  std::unique_ptr<Machine> EnrolledMachine(const std::string& handle, const std::string& base) {
    const std::string org = NewOrg(handle);
    auto m = NewMachine(org, base);
    auto e = Enrol(*m, NewCode(handle));
    EXPECT_TRUE(Good(e)) << Why(e);
    auto [ctr, c] = m->CheckIn();
    EXPECT_TRUE(Good(c)) << Why(c);
    return m;
  }

  // How far an org create got, by its three commits: the org row with
  // everything of its first commit (generation, prefixes, "org.create"
  // audit row), then its anchor and CA together, then its first trust
  // document with its "trust.epoch0" audit row. A later commit never
  // stands without an earlier one, and none shows in part; the test fails
  // when one does. (The handle claim commits before all three and may stay
  // alone.)
  enum class Made { kAbsent, kRow, kKeys, kWhole };
  Made Stored(const std::string& handle) {
    const std::string of = "(SELECT id FROM orgs WHERE handle = '" + handle + "')";
    const int64_t orgs = Count("SELECT count(*) FROM orgs WHERE handle = '" + handle + "'");
    if (orgs == 0) return Made::kAbsent;
    EXPECT_EQ(orgs, 1) << handle;
    auto n = [&](const std::string& sql) { return Count(sql + of); };
    const int64_t gen = n("SELECT count(*) FROM generations WHERE org_id = ");
    const int64_t prefixes = n("SELECT count(*) FROM prefixes WHERE org_id = ");
    const int64_t created = n("SELECT count(*) FROM audit WHERE verb = 'org.create' AND org_id = ");
    EXPECT_TRUE(gen == 1 && prefixes == 3 && created == 1)
        << handle << ": the org row's commit shows in part: generation " << gen << ", prefixes "
        << prefixes << ", org.create audit rows " << created;
    const int64_t anchor = n("SELECT count(*) FROM orgs WHERE anchor_kid IS NOT NULL AND id = ");
    const int64_t cas = n("SELECT count(*) FROM cas WHERE org_id = ");
    EXPECT_EQ(anchor, cas) << handle << ": anchor and CA are one commit";
    const int64_t trust =
        n("SELECT count(*) FROM trust_docs WHERE state = 'current' AND org_id = ");
    const int64_t epoch0 =
        n("SELECT count(*) FROM audit WHERE verb = 'trust.epoch0' AND org_id = ");
    EXPECT_EQ(trust, epoch0) << handle << ": the trust document and its audit row are one commit";
    EXPECT_TRUE(trust == 0 || cas == 1) << handle << ": a trust document without its CA";
    if (trust == 1) return Made::kWhole;
    return cas == 1 ? Made::kKeys : Made::kRow;
  }
  // `korvel audit verify` of the org over the admin socket.
  void AuditVerifies(const std::string& handle) {
    auto [code, out] = Korvel({"audit", "verify", "--org", handle, "--socket", AdminSocket()}, {});
    EXPECT_EQ(code, 0) << handle << ": " << out;
  }

  static inline std::string pg_dir_;
  mutable std::unique_ptr<store::Conn> sql_;
};

// The database stopped and started again while one machine checks in and
// an operator creates orgs: every acknowledged check-in's counter and every
// acknowledged org is stored, no org is half-made, control answers again
// within 5 s of the database's return without a restart, and the job
// runner's leader lock is taken again.
//
// The return is the moment the database accepts a connection again, seen
// by the test's own connection attempts while it starts. "Control answers"
// is timed with a light read (one device row over the admin socket) asked
// over and over: a check-in or an org create takes seconds of its own on a
// loaded machine, so theirs are figures, and they need only come back by
// themselves.
TEST_F(Faults, DatabaseRestart) {
  const std::string base = StartRoad(R"("jobs": true, "watch_hold_s": 1)");
  ASSERT_FALSE(base.empty());
  auto machine = EnrolledMachine("dbr", base);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(Eventually([&] { return Leaders() == 1; }, 60s)) << "no leader before the outage";
  const std::string show = R"({"org": "dbr", "device": ")" + machine->dev + R"("})";
  ASSERT_TRUE(TryVerb("device", "show", show).ok);

  std::atomic<bool> stop{false};
  std::atomic<Clock::time_point::rep> back{0};  // when the database accepted a connection again
  std::mutex mu;
  uint64_t acked_ctr = 0;
  std::vector<std::string> acked_orgs, tried_orgs;
  std::optional<Clock::duration> read_back, checkin_back, write_back;
  auto since_back = [&]() -> std::optional<Clock::duration> {
    auto b = back.load();
    if (b == 0) return std::nullopt;
    return Clock::now() - Clock::time_point(Clock::duration(b));
  };
  auto first = [&](std::optional<Clock::duration>& slot) {
    if (auto d = since_back(); d && !slot) slot = d;
  };
  std::thread reads([&] {
    while (!stop) {
      const bool ok = TryVerb("device", "show", show).ok;
      std::lock_guard l(mu);
      if (ok) first(read_back);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::thread checkins([&] {
    while (!stop) {
      auto [ctr, got] = machine->CheckIn();
      std::lock_guard l(mu);
      if (Good(got)) {
        acked_ctr = std::max(acked_ctr, ctr);
        first(checkin_back);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread writes([&] {
    for (int i = 0; !stop; ++i) {
      const std::string handle = "dbw" + std::to_string(i);
      {
        std::lock_guard l(mu);
        tried_orgs.push_back(handle);
      }
      Answer a =
          TryVerb("org", "create", R"({"handle": ")" + handle + R"(", "no_owner_invite": true})");
      std::lock_guard l(mu);
      if (a.ok) {
        acked_orgs.push_back(handle);
        first(write_back);
      }
    }
  });

  std::this_thread::sleep_for(1500ms);
  StopDatabase();
  std::this_thread::sleep_for(2s);
  std::atomic<int> start_rc{-1};
  std::string start_out;
  std::thread starting([&] {
    auto [rc, out] = Shell(PgScratch("start") + " " + PortOf(store::testing::ServerUrl()));
    start_out = out;
    start_rc = rc;
  });
  // Accepting connections is the return, whenever pg_ctl itself returns.
  const auto give_up = Clock::now() + 120s;
  while (back.load() == 0 && start_rc.load() <= 0 && Clock::now() < give_up) {
    if (store::Conn::Connect(Context::Background(), Url("")))
      back = Clock::now().time_since_epoch().count();
    else
      std::this_thread::sleep_for(20ms);
  }
  starting.join();
  ASSERT_EQ(start_rc.load(), 0) << start_out;
  ASSERT_NE(back.load(), 0);
  // The writes come back by themselves; a minute is far beyond what even a
  // loaded machine needs and only stops a hung test.
  const bool resumed = Eventually(
      [&] {
        std::lock_guard l(mu);
        return read_back && checkin_back && write_back;
      },
      60s);
  stop = true;
  reads.join();
  checkins.join();
  writes.join();
  ASSERT_TRUE(resumed) << "service did not come back within a minute of the database's return: "
                       << control_->Err();
  std::printf(
      "fault figure: database accepting again -> first answer (a device read) %.2f s, first "
      "check-in %.2f s, first org create %.2f s\n",
      Seconds(*read_back), Seconds(*checkin_back), Seconds(*write_back));
  EXPECT_LT(*read_back, 5s) << "control answered again only after the database's return";
  // The scheduler retries its lock connection with a back-off that doubles
  // up to 60 s, so a long outage may keep it that long.
  EXPECT_TRUE(Eventually([&] { return Leaders() == 1; }, 70s)) << control_->Err();
  std::printf(
      "fault figure: database accepting again -> leader lock seen held again after %.2f s\n",
      Seconds(*since_back()));

  // What was acknowledged is stored; nothing is half-made.
  EXPECT_GE(StoredCounter(*machine), static_cast<int64_t>(acked_ctr));
  for (const std::string& h : acked_orgs)
    EXPECT_EQ(Stored(h), Made::kWhole) << h << " was acknowledged";
  for (const std::string& h : tried_orgs) (void)Stored(h);
  EXPECT_LT(acked_orgs.size(), tried_orgs.size()) << "no write was refused during the outage";

  AuditVerifies("dbr");
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// Check-ins in flight while the database is down, four times as many as
// the device API has workers: each is told to come back (503 "database
// unavailable", Retry-After 10) within the 8 s read budget counted from its
// arrival plus its own time, never at the end of the outage, which here
// lasts until every one has its answer. Once the database is back, as many
// again each succeed on their first try, through a real seal.
TEST_F(Faults, CheckInsInFlightDuringAnOutageComeBackWithinTheBudget) {
  const std::string base = StartRoad();
  ASSERT_FALSE(base.empty());
  // Four machines, so that each one's counters stay within its window.
  constexpr int kMachines = 4, kEach = 16;
  const std::string org = NewOrg("fly");
  std::vector<std::unique_ptr<Machine>> machines;
  for (int i = 0; i < kMachines; ++i) {
    machines.push_back(NewMachine(org, base));
    auto e = Enrol(*machines.back(), NewCode("fly"));
    ASSERT_TRUE(Good(e)) << Why(e);
  }
  auto bodies = [&] {
    std::vector<std::string> out;
    for (auto& m : machines)
      for (int j = 0; j < kEach; ++j) out.push_back(CheckInBody(*m));
    return out;
  };
  ASSERT_FALSE(HasFailure());

  CrashDatabase();
  const std::vector<Posted> down = PostAll(base, bodies());
  StartDatabase();
  // The budget and slack for a loaded machine; the database stayed down
  // for as long as the slowest answer took.
  constexpr auto kBound = 8s + 4s;
  Clock::duration slowest{};
  for (size_t i = 0; i < down.size(); ++i) {
    const Posted& p = down[i];
    EXPECT_EQ(p.status, 503) << i << ": " << p.error << p.body;
    EXPECT_EQ(p.body, R"({"error":"database unavailable"})") << i;
    EXPECT_EQ(p.retry_after, "10") << i;
    EXPECT_LT(p.took, kBound) << i << " answered after " << Seconds(p.took) << " s";
    slowest = std::max(slowest, p.took);
  }
  std::printf(
      "fault figure: %zu check-ins in flight through an outage: every one told to come back, the "
      "last after %.2f s\n",
      down.size(), Seconds(slowest));

  // After the return, four at a time (one per machine), so that what is
  // measured is the return and not a pool saturated on a loaded machine.
  // A machine's check-ins go one after another: two of one machine at once
  // may arrive out of their counters' order, and the later counter refuses
  // the earlier one.
  std::vector<Posted> up;
  const std::vector<std::string> again = bodies();
  for (int j = 0; j < kEach; ++j) {
    std::vector<std::string> some;
    for (int m = 0; m < kMachines; ++m) some.push_back(again[m * kEach + j]);
    for (Posted& p : PostAll(base, some)) up.push_back(std::move(p));
  }
  int good = 0;
  for (size_t i = 0; i < up.size(); ++i) {
    const Posted& p = up[i];
    EXPECT_EQ(p.status, 200) << i << ": " << p.error << p.body;
    protocol::Resp r = p.status == 200 ? Opened(p.body) : protocol::Resp{};
    EXPECT_EQ(r.error, "") << i << ": " << r.reason;
    if (p.status == 200 && r.error.empty()) ++good;
  }
  std::printf("fault figure: database back -> %d of %zu check-ins good on their first try\n", good,
              up.size());
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// The database crashed and started again while nothing ran, so that
// control's pool and the signer's hold connections whose sessions died
// while idle: once it is back, an admin write, a check-in (whose answer the
// signer seals) and a watch woken by a second write each succeed on their
// first try.
TEST_F(Faults, NothingFailsOnAConnectionThatDiedIdle) {
  const std::string base = StartRoad(R"("watch_hold_s": 15)");
  ASSERT_FALSE(base.empty());
  auto machine = EnrolledMachine("idl", base);
  ASSERT_FALSE(HasFailure());
  auto rule = [&](const std::string& id) {
    return TryVerb("rule", "add",
                   R"({"org": "idl", "id": ")" + id + R"(", "ports": "443", "proto": "tcp"})");
  };
  ASSERT_TRUE(rule("before").ok) << rule("before").error;

  CrashDatabase();
  StartDatabase();
  // The watch hub reconnects by itself; a watch relies on it.
  ASSERT_TRUE(Eventually(
      [&] { return control_->Err().find("deviceapi: watch hub back after") != std::string::npos; },
      60s))
      << control_->Err();

  Answer write = rule("after");
  EXPECT_TRUE(write.ok) << "the first write after the restart: " << write.error;
  auto [ctr, checkin] = machine->CheckIn();
  EXPECT_TRUE(Good(checkin)) << "the first check-in after the restart: " << Why(checkin);

  const int64_t seen = Count("SELECT gen FROM generations WHERE org_id = '" + machine->org + "'");
  ASSERT_GE(seen, 0);
  std::optional<protocol::client::ClientOutcome> watched;
  std::thread watcher([&] {
    protocol::WatchReq req;
    static_cast<protocol::ReqCommon&>(req) = machine->client->Common(protocol::kOpWatch);
    req.dev = machine->dev;
    req.gen_seen = seen;
    watched = machine->client->Do(Context::Background(), protocol::kOpWatch, req);
  });
  // Whether the write lands before the watch is held or after, the watch
  // answers the change.
  Answer wake = rule("wake");
  watcher.join();
  EXPECT_TRUE(wake.ok) << wake.error;
  ASSERT_TRUE(watched);
  ASSERT_TRUE(Good(*watched)) << "the woken watch: " << Why(*watched);
  EXPECT_EQ(watched->result->changed, std::optional<bool>(true)) << "the watch ran out its hold";
  EXPECT_GT(watched->result->gen, seen);
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// A check-in whose key was read but whose operation the database's crash
// cuts off is told to come back in a sealed answer ("rate_limited",
// "database unavailable", 10 s), which the signer seals with the key it read
// before, never refused by policy. The test holds the key's counter row, so
// that the check-in is surely inside its operation when the crash comes.
TEST_F(Faults, ACheckInCutOffByTheCrashGetsTheSealedComeBack) {
  const std::string base = StartRoad();
  ASSERT_FALSE(base.empty());
  auto machine = EnrolledMachine("cut", base);
  ASSERT_FALSE(HasFailure());
  auto holder = store::Conn::Connect(Context::Background(), Url(""));
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE((*holder)->Exec(Context::Background(), "BEGIN"));
  ASSERT_TRUE((*holder)->Exec(Context::Background(),
                              "SELECT 1 FROM identity_keys WHERE kid = (SELECT kid FROM devices "
                              "WHERE id = '" +
                                  machine->dev + "') FOR UPDATE"));
  std::optional<protocol::client::ClientOutcome> got;
  std::thread checkin([&] { got = machine->CheckIn().second; });
  const bool waiting = Eventually(
      [&] {
        return Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE usename = 'korvel_control' AND "
                   "wait_event_type = 'Lock'") > 0;
      },
      60s);
  if (waiting) CrashDatabase();
  checkin.join();
  holder->reset();
  ASSERT_TRUE(waiting) << "the check-in never waited for the held row";
  StartDatabase();
  ASSERT_TRUE(got);
  // A verified answer, carrying the refusal.
  ASSERT_TRUE(got->result) << Why(*got);
  EXPECT_EQ(got->result->error, "rate_limited");
  EXPECT_EQ(got->result->reason, "database unavailable");
  EXPECT_EQ(got->result->retry_after_s, 10);
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// The signer killed and started again: while it is down a check-in gets
// the plain 503 "signer unavailable" (Retry-After 10), no certificate is
// issued, an org create stops before anything the signer makes is stored,
// and control's doctor reports the signer failing; once it is back both
// work again with control untouched. Started again over a TPM whose PCR
// changed, it refuses to attest (custody floor, exit 2) and so to serve any
// key; control keeps refusing what needs it and keeps reporting it.
TEST_F(Faults, SignerKilled) {
  const std::string base = StartRoad();
  ASSERT_FALSE(base.empty());
  auto machine = EnrolledMachine("sgk", base);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(SignerReport().is_object()) << SignerReport();
  const std::string certs =
      "SELECT count(*) FROM issued_certs WHERE org_id = '" + machine->org + "'";
  const int64_t issued = Count(certs);
  EXPECT_GE(issued, 1);

  // Down: refused as documented, and nothing of the signer's is stored.
  auto refused_while_down = [&](const std::string& handle) {
    net::Response down = RawCheckIn(*machine);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(down.body, R"({"error":"signer unavailable"})");
    EXPECT_EQ(down.headers.Get("Retry-After"), "10");
    EXPECT_EQ(Count(certs), issued);
    // An org create stops at the signer: its first commit stays, as the
    // create's failure handling says, and nothing the signer makes.
    Answer refused =
        TryVerb("org", "create", R"({"handle": ")" + handle + R"(", "no_owner_invite": true})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("was created, but the signer's CreateAnchor failed"),
              std::string::npos)
        << refused.error;
    EXPECT_EQ(Stored(handle), Made::kRow);
    const boost::json::value report = SignerReport();
    EXPECT_TRUE(ReportsFailure(report)) << report;
  };
  ASSERT_EQ(::kill(signer_->Pid(), SIGKILL), 0);
  (void)signer_->Stop();  // reaps it
  refused_while_down("sgk-down");

  Status started = signer_->Start();
  ASSERT_TRUE(started) << started.error().text();
  const auto t0 = Clock::now();
  std::optional<Clock::duration> first;
  uint64_t acked = 0;
  // Back by itself; the bound only stops a hung test.
  ASSERT_TRUE(Eventually(
      [&] {
        auto [ctr, got] = machine->CheckIn();
        if (Good(got)) {
          first = Clock::now() - t0;
          acked = ctr;
        }
        return first.has_value();
      },
      60s))
      << control_->Err();
  std::printf("fault figure: signer return -> first check-in %.2f s\n", Seconds(*first));
  EXPECT_GE(StoredCounter(*machine), static_cast<int64_t>(acked));
  Answer made = TryVerb("org", "create", R"({"handle": "sgk-up", "no_owner_invite": true})");
  EXPECT_TRUE(made.ok) << made.error;
  EXPECT_EQ(Stored("sgk-up"), Made::kWhole);
  EXPECT_TRUE(SignerReport().is_object()) << SignerReport();

  // A changed PCR: the keys stay sealed, and the signer won't attest.
  ASSERT_EQ(::kill(signer_->Pid(), SIGKILL), 0);
  (void)signer_->Stop();
  ASSERT_TRUE(tpm_->ExtendPCR(signer::testing::SignerHarness::kPCRs[0], "another boot"));
  signer::testing::ProcessResult attest = signer_->Run({"attest"});
  EXPECT_EQ(attest.code, 2) << attest.out << attest.err;
  EXPECT_NE(attest.out.find("signer: custody floor not met"), std::string::npos) << attest.out;
  Status floor = signer_->Start();
  EXPECT_FALSE(floor);
  if (!floor) {
    EXPECT_NE(floor.error().text().find("custody floor"), std::string::npos)
        << floor.error().text();
  }
  refused_while_down("sgk-floor");
}

// A certificate issue the signer doesn't answer: frozen (SIGSTOP) past
// control's time-out for its calls while the issue waits on it, or killed
// during it. The machine is told to come back, never refused by policy: in
// a sealed answer ("rate_limited", "signer unavailable", 10 s) once the
// signer answers again, or in the plain 503 naming the signer while it is
// gone; the transport's words stay in control's log. Nothing of the
// certificate stays, and the same enrolment sent again once the signer is
// back gets its device and one certificate. The test holds the certificate
// table, so that the issue is surely inside the signer when it is frozen or
// killed, and releases it only once that call can no longer commit.
TEST_F(Faults, AnIssueTheSignerDoesNotAnswerAsksTheMachineBack) {
  const std::string base = StartRoad(R"("signer_timeout_s": 5)");
  ASSERT_FALSE(base.empty());
  const std::string kGaveUp = "deviceapi: enroll: signer IssueCert: Post ";
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE usename = 'korvel_signer' AND "
      "wait_event_type = 'Lock'";
  struct Case {
    const char* handle;
    bool kill;  // else frozen
  } cases[] = {{"snf", false}, {"snk", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    const std::string org = NewOrg(c.handle);
    auto m = NewMachine(org, base);
    protocol::EnrollReq enrol;
    enrol.code = NewCode(c.handle);
    enrol.host_pub = B64UrlEncode(RandomBytes(32));
    enrol.kind = "endpoint";
    enrol.hostname = std::string("host-") + c.handle;
    auto request = [&] {
      protocol::EnrollReq r = enrol;
      static_cast<protocol::ReqCommon&>(r) = m->client->Common("enroll");
      return r;
    };
    ASSERT_FALSE(HasFailure());
    const std::string of = " WHERE org_id = '" + org + "'";

    auto holder = store::Conn::Connect(Context::Background(), Url(""));
    ASSERT_TRUE(holder) << holder.error().text();
    ASSERT_TRUE((*holder)->Exec(Context::Background(), "BEGIN"));
    ASSERT_TRUE(
        (*holder)->Exec(Context::Background(), "LOCK TABLE issued_certs IN EXCLUSIVE MODE"));
    Result<protocol::Envelope> env =
        protocol::Seal(*m->key, "dev-req", json::Marshal(request()), true);
    ASSERT_TRUE(env) << env.error().text();
    std::optional<Result<net::Response>> got;
    const auto sent = Clock::now();
    std::thread send([&] {
      net::HttpClient hc({.base_url = base, .timeout = 120s});
      net::ClientRequest r{.method = "POST", .path = "/v1/enroll", .body = env->Marshal()};
      r.headers.Set("Content-Type", "application/json");
      got = hc.Do(Context::Background(), r);
    });
    auto logged = [&] {
      const std::string err = control_->Err();
      size_t n = 0;
      for (size_t at = err.find(kGaveUp); at != std::string::npos; at = err.find(kGaveUp, at + 1))
        ++n;
      return n;
    };
    const size_t before = logged();
    const bool in_signer = Eventually([&] { return Count(waiting) > 0; }, 60s);
    bool gave_up = false;
    if (in_signer && c.kill) {
      EXPECT_EQ(::kill(signer_->Pid(), SIGKILL), 0);
      (void)signer_->Stop();  // reaps it
    } else if (in_signer) {
      EXPECT_EQ(::kill(signer_->Pid(), SIGSTOP), 0);
      // Control gives up on the issue after its time-out and logs it as it
      // answers; the answer's seal waits for the signer.
      gave_up = Eventually([&] { return logged() > before; }, 60s);
      EXPECT_EQ(::kill(signer_->Pid(), SIGCONT), 0);
    }
    send.join();
    EXPECT_TRUE(in_signer) << "the issue never reached the signer";
    ASSERT_TRUE(got && *got) << (got ? got->error().text() : "no answer");
    const net::Response& first = **got;
    EXPECT_EQ(logged(), before + 1) << control_->Err();
    if (c.kill) {
      EXPECT_EQ(first.status, 503) << first.body;
      EXPECT_EQ(first.body, R"({"error":"signer unavailable"})");
      EXPECT_EQ(first.headers.Get("Retry-After"), "10");
    } else {
      EXPECT_TRUE(gave_up) << control_->Err();
      // Control's own bound on the call (5 s here), not the default 30 s.
      EXPECT_LT(Clock::now() - sent, 25s);
      EXPECT_EQ(first.status, 200) << first.body;
      protocol::Resp r = Opened(first.body);
      EXPECT_EQ(r.error, "rate_limited");
      EXPECT_EQ(r.reason, "signer unavailable");
      EXPECT_EQ(r.retry_after_s, 10);
      // The cut call ends in the signer once it sees control gone: its
      // transaction, stopped at the held table, rolls back.
      EXPECT_TRUE(Eventually([&] { return Count(waiting) == 0; }, 60s));
    }
    // A killed signer's transaction can't commit either: nobody is left to
    // end it.
    ASSERT_TRUE((*holder)->Exec(Context::Background(), "ROLLBACK"));
    holder->reset();
    EXPECT_EQ(Count("SELECT count(*) FROM issued_certs" + of), 0);
    if (c.kill) {
      Status started = signer_->Start();
      ASSERT_TRUE(started) << started.error().text();
    }

    auto again = m->client->Do(Context::Background(), "enroll", request());
    ASSERT_TRUE(Good(again)) << Why(again);
    EXPECT_EQ(again.result->status, "active");
    EXPECT_EQ(Count("SELECT count(*) FROM devices" + of), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM issued_certs" + of + " AND device_id = '" +
                    again.result->dev + "'"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM issued_certs" + of), 1);
  }
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

// Control killed (SIGKILL) while an org create or an enrolment is under way,
// at several points: after a restart each org is absent or as far as one of
// its commits took it, every org's audit chain verifies, every acknowledged
// enrolment's device is there, every device is whole, and each join code's
// use count is the number of devices that joined with it.
TEST_F(Faults, ControlKilledMidWrite) {
  const std::string first_base = StartRoad();
  ASSERT_FALSE(first_base.empty());
  const std::string org = NewOrg("ckw");
  ASSERT_FALSE(org.empty());
  const std::vector<std::chrono::milliseconds> delays = {0ms, 40ms, 120ms, 300ms, 1500ms};
  std::vector<std::string> handles, enrolled_devs;
  // One round more than there are delays: killed as soon as the enrolment
  // is answered, so that one acknowledged enrolment meets a kill.
  for (size_t i = 0; i <= delays.size(); ++i) {
    const std::string base = i == 0 ? first_base : StartControl(control_);
    ASSERT_FALSE(base.empty());
    const std::string code = NewCode("ckw");
    auto m = NewMachine(org, base);
    const std::string handle = "ckw" + std::to_string(i);
    handles.push_back(handle);
    std::thread create([&] {
      (void)TryVerb("org", "create", R"({"handle": ")" + handle + R"(", "no_owner_invite": true})");
    });
    std::thread enrol([&] {
      if (Good(Enrol(*m, code))) enrolled_devs.push_back(m->dev);
    });
    if (i < delays.size()) {
      std::this_thread::sleep_for(delays[i]);
      control_.reset();  // SIGKILL
      enrol.join();
    } else {
      enrol.join();
      control_.reset();
    }
    create.join();
  }
  EXPECT_FALSE(enrolled_devs.empty()) << "no enrolment was acknowledged before its kill";
  const auto t0 = Clock::now();
  ASSERT_FALSE(StartControl(control_).empty());
  Answer after = TryVerb("org", "create", R"({"handle": "ckw-after", "no_owner_invite": true})");
  EXPECT_TRUE(after.ok) << after.error;
  std::printf("fault figure: control restart -> first good org create %.2f s\n",
              Seconds(Clock::now() - t0));
  std::map<Made, int> made;
  for (const std::string& h : handles) {
    Made m = Stored(h);
    ++made[m];
    if (m != Made::kAbsent) AuditVerifies(h);
  }
  AuditVerifies("ckw");
  std::printf(
      "fault figure: control killed mid-write %zu times: orgs absent %d, row only %d, keys %d, "
      "whole %d; %zu enrolled\n",
      handles.size(), made[Made::kAbsent], made[Made::kRow], made[Made::kKeys], made[Made::kWhole],
      enrolled_devs.size());
  EXPECT_EQ(Count("SELECT count(*) FROM join_codes j WHERE j.org_id = '" + org +
                  "' AND j.used <> (SELECT count(*) FROM devices d WHERE d.join_code = j.hash)"),
            0);
  // Every acknowledged enrolment is stored, and every stored device is
  // whole: its key (a reference the schema holds) and its address lease.
  for (const std::string& dev : enrolled_devs)
    EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = '" + dev + "'"), 1) << dev;
  EXPECT_EQ(Count("SELECT count(*) FROM devices d WHERE d.org_id = '" + org +
                  "' AND NOT EXISTS (SELECT 1 FROM addr_leases l WHERE l.org_id = d.org_id AND "
                  "l.device_id = d.id AND host(l.addr) = host(d.v6_addr))"),
            0)
      << "a device without its address lease";
}

// Two control instances on one database, both running jobs: the first
// leads and runs every job of the scheduler's table; killed, the second
// keeps serving and takes the leader lock. Counted from the job rows, each
// leader runs each job once on its first held pass and then once per due
// delay (the job's interval, or the 60 s retry after a failure when that is
// shorter), never more: a job of an hour or longer runs exactly once under
// each leader here, whatever the machine's load makes of the timings.
TEST_F(Faults, TwoInstancesOneKilled) {
  core::Core bare;
  jobs::Runner table_of(bare);
  std::map<std::string, Duration> interval;
  for (const jobs::Job& j : table_of.Jobs()) interval[j.Name] = j.Interval;
  constexpr Duration kRetry = std::chrono::seconds(60);
  // The most runs one leader may make of a job in `held`.
  auto most = [&](const std::string& name, bool failed, Clock::duration held) -> int64_t {
    auto it = interval.find(name);
    Duration period = it == interval.end() ? kRetry : it->second;
    if (failed) period = std::min(period, kRetry);
    return 1 + std::chrono::duration_cast<Duration>(held) / period;
  };

  const auto a_started = Clock::now();
  const std::string base_a = StartRoad(R"("jobs": true)");
  ASSERT_FALSE(base_a.empty());
  auto machine = EnrolledMachine("two", base_a);
  ASSERT_FALSE(HasFailure());
  // A's first pass: every job of the table started and ended once.
  auto ended = [&] {
    std::string names;
    for (const auto& [name, every] : interval) names += (names.empty() ? "'" : ", '") + name + "'";
    return Count("SELECT count(*) FROM job_runs WHERE name IN (" + names +
                 ") AND (last_ok IS NOT NULL OR last_error IS NOT NULL)");
  };
  ASSERT_TRUE(Eventually([&] { return ended() == static_cast<int64_t>(interval.size()); }, 120s))
      << control_->Err();

  std::string cfg = ReadFile(dir_ + "/control.json").value_or("");
  const std::string sock_a = AdminSocket(), sock_b = dir_ + "/admin-b.sock";
  cfg.replace(cfg.find(sock_a), sock_a.size(), sock_b);
  ASSERT_TRUE(WriteFileDurable(dir_ + "/control-b.json", cfg, 0600));
  std::unique_ptr<testing::ControlProcess> b;
  const std::string base_b = StartControl(b, "control-b.json");
  ASSERT_FALSE(base_b.empty());

  // Killed, A hands the leader lock to the oldest waiter: this session,
  // queued before the kill, so that B (which tries once a tick) can start
  // no job before A's rows are read; let go after, B takes it at its tick.
  auto holder = store::Conn::Connect(Context::Background(), Url(""));
  ASSERT_TRUE(holder) << holder.error().text();
  std::unique_ptr<store::Conn> hold = std::move(*holder);
  ASSERT_TRUE(hold->Exec(Context::Background(), "SET statement_timeout = '120s'"));
  Status held_lock;
  std::thread waiter([&] {
    int64_t one = 0;
    held_lock = hold->QueryRow(Context::Background(),
                               "SELECT 1::bigint FROM (SELECT pg_advisory_lock($1)) l",
                               store::Args(store::kSchedulerLockKey))
                    .Scan(&one);
  });
  const bool queued = Eventually(
      [&] {
        return Count(
                   "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                   "AND objsubid = 1 AND ((classid::bigint << 32) | objid::bigint) = " +
                   std::to_string(store::kSchedulerLockKey)) == 1;
      },
      60s);
  control_.reset();  // SIGKILL of A
  const auto t0 = Clock::now();
  waiter.join();
  ASSERT_TRUE(queued) << "the test's session never waited for the leader lock";
  ASSERT_TRUE(held_lock) << held_lock.error().text();
  const std::map<std::string, JobRow> under_a = JobRuns();
  ASSERT_TRUE(hold->Exec(Context::Background(), "SELECT pg_advisory_unlock_all()"));
  for (const auto& [name, every] : interval) EXPECT_TRUE(under_a.contains(name)) << name;
  for (const auto& [name, row] : under_a) {
    EXPECT_GE(row.runs, 1) << name;
    EXPECT_LE(row.runs, most(name, row.failed, t0 - a_started)) << name << " ran too often under A";
  }

  // B serves, and keeps what it acknowledges.
  machine->Connect(base_b);
  auto [ctr, got] = machine->CheckIn();
  EXPECT_TRUE(Good(got)) << Why(got);
  EXPECT_GE(StoredCounter(*machine), static_cast<int64_t>(ctr));
  Answer a = TryVerb("org", "create", R"({"handle": "two-b", "no_owner_invite": true})", sock_b);
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(Stored("two-b"), Made::kWhole);
  // B tries the lock once a tick (10 s), and more slowly while its lock
  // connection fails; a minute and more only stops a hung test.
  ASSERT_TRUE(Eventually([&] { return Leaders() == 1; }, 70s)) << b->Err();
  std::printf("fault figure: first instance killed -> second holds the leader lock %.2f s\n",
              Seconds(Clock::now() - t0));
  // B's first held pass runs every job once more (a new leader holds no
  // memory of the last runs).
  auto b_ran_all = [&] {
    const std::map<std::string, JobRow> now = JobRuns();
    for (const auto& [name, row] : under_a) {
      auto it = now.find(name);
      if (it == now.end() || it->second.runs <= row.runs) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(b_ran_all, 180s)) << b->Err();
  const auto held_b = Clock::now() - t0;
  const std::map<std::string, JobRow> under_b = JobRuns();
  EXPECT_EQ(under_b.size(), under_a.size());
  for (const auto& [name, row] : under_b) {
    auto was = under_a.find(name);
    const int64_t before = was == under_a.end() ? 0 : was->second.runs;
    const bool failed = row.failed || (was != under_a.end() && was->second.failed);
    EXPECT_GE(row.runs - before, 1) << name;
    EXPECT_LE(row.runs - before, most(name, failed, held_b)) << name << " ran too often under B";
  }
  EXPECT_EQ(b->Interrupt(), 0) << b->Err();
}

}  // namespace faults_test
}  // namespace korvel::control
