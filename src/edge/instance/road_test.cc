// A hosted lighthouse against the real control and signer: it enrols with
// its placement's code and its edge host's countersignature, receives its
// configuration and certificate, and runs the engine on the placement's
// port.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "control/test_control_fixture.h"
#include "crypto/hpke.h"
#include "edge/instance/instance.h"
#include "protocol/codes.h"
#include "protocol/keys.h"
#include "protocol/placement.h"

namespace korvel::edge::instance {
namespace {

using InstanceRoadTest = control::testing::RoadTest;

// The caller must pass at least 32 bytes: copy_n reads exactly that many, and anything longer is
// ignored. The same seed gives the same key, which lets the test work out the instance's kid from
// the seed it writes to identity.json.
protocol::Ed25519PrivateKey KeyOf(const Bytes& seed) {
  std::array<uint8_t, 32> s{};
  std::copy_n(seed.begin(), 32, s.begin());
  return protocol::Ed25519KeyFromSeed(s);
}

// The test plays the operator and the edge host around one real Instance. The order matters: the
// org must exist before the rows that name it, and both the rows and the folder's files must be in
// place before Open.
TEST_F(InstanceRoadTest, AHostedLighthouseEnrolsAndListens) {
  const std::string base = StartRoad();
  ASSERT_FALSE(base.empty());
  boost::json::value org = Verb("org", "create", R"({"handle": "edge", "no_owner_invite": true})");
  ASSERT_TRUE(org.is_object());
  const std::string org_id(org.at("id").as_string());
  // The org's trust document supplies the anchor kid that params.json carries below.
  auto trust = protocol::ParseTrustDoc(AsText(TrustEnvelope(org_id)));
  ASSERT_TRUE(trust) << trust.error().text();

  // The edge host, its port and the placement with its minted code, as the
  // placement operations leave them.
  protocol::Ed25519Signer host(KeyOf(RandomBytes(32)));
  const protocol::PublicKey host_pub = host.Public();
  const std::string host_dev = NewID("dev");
  const std::string placement = NewID("plc");
  const std::string name = "lh-edge-1";
  const std::string code = protocol::GenerateCode();
  const std::string hash = HexEncode(*protocol::HashCode(code));
  int port = 0;
  {
    // A free UDP port for the placement.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so bind makes the kernel pick a free one.
    // getsockname then reads it back, and the socket is closed so that the instance can bind the
    // same port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    port = ntohs(a.sin_port);
  }
  // Later rows refer to ids from earlier ones, so the order of the statements counts. Port {6} is
  // used as both port_lo and port_hi, which leaves the host a range of one port, the placement's
  // own. host_id takes the host's device id, whereas bound_host takes its kid. No literal may
  // contain a semicolon, because the loop below splits on it.
  const std::string seed_rows = fmt::format(
      "INSERT INTO identity_keys (kid, alg, pub) VALUES ('{0}', '{1}', '\\x{2}');"
      "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) "
      "SELECT '{3}', '{4}', '{0}', 'edgehost', '{3}', 'active', "
      "set_masklen(network(prefix) + 70001, 128), '\\x{5}' FROM prefixes "
      "WHERE org_id = '{4}' AND purpose = 'devices';"
      "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap) "
      "VALUES ('{3}', '{4}', '{0}', 'lighthouse', '198.51.100.7', {6}, {6}, 4);"
      "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{3}', {6}, '{4}', 'lighthouse');"
      "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, code, "
      "code_hash, code_expires) SELECT '{7}', '{4}', '{3}', 'lighthouse', '{8}', {6}, "
      "host(network(v6_prefix) + 70002)::inet, 'sha256:{9}', 'x', '\\x{10}', now() + interval '1 "
      "hour' "
      "FROM orgs WHERE id = '{4}';"
      "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, bound_kind, "
      "bound_name, bound_host, placement_id, creator_role) VALUES ('\\x{10}', '{4}', "
      "'placement', 'system:placement', 1, now() + interval '1 hour', 'lighthouse', '{8}', '{0}', "
      "'{7}', 'operator')",
      host_pub.Kid(), host_pub.Alg, HexEncode(host_pub.Raw), host_dev, org_id,
      HexEncode(RandomBytes(32)), port, placement, name, std::string(64, 'c'), hash);
  for (size_t at = 0, semi; at < seed_rows.size(); at = semi + 1) {
    semi = seed_rows.find(';', at);
    // The last statement has no semicolon, so the end of the text stands in for one and the next
    // start, size + 1, ends the loop. Left at npos, semi + 1 would wrap to 0 and the loop would
    // begin again.
    if (semi == std::string::npos) semi = seed_rows.size();
    Sql(seed_rows.substr(at, semi - at));
    // A fatal assertion inside a called function returns only from that function, so the test has
    // to ask for it here to stop at the first bad statement.
    ASSERT_FALSE(HasFatalFailure());
  }

  // The folder as the edge host lays it out.
  const std::string dir = dir_ + "/instance";
  std::filesystem::create_directories(dir);
  IdentityFile id{RandomBytes(32), RandomBytes(32)};
  Params params{.control_url = base,
                .controller_id = "ctl_test",
                .org = org_id,
                .anchor = trust->doc.anchor.kid,
                .placement = placement,
                .kind = "lighthouse",
                .name = name,
                .port = port};
  // This is the key of the seed in identity.json, so the countersigned kid is the one that belongs
  // to the folder. The kind and name passed to the proof equal those in the join_codes row.
  protocol::Ed25519Signer inst(KeyOf(id.seed));
  auto x_pub = crypto::X25519Public(id.host);
  ASSERT_TRUE(x_pub);
  auto proof =
      protocol::CountersignPlacement(host, org_id, "lighthouse", name, inst.Public().Kid(), *x_pub);
  ASSERT_TRUE(proof) << proof.error().text();
  ASSERT_TRUE(WriteFileDurable(dir + "/params.json", json::Marshal(params), 0600));
  ASSERT_TRUE(WriteFileDurable(dir + "/identity.json", json::Marshal(id), 0600));
  // The code is written with a space before it and a newline after it, while the seeded hash was
  // taken from the bare code. Reaching "listening" therefore also shows that such padding is
  // tolerated.
  ASSERT_TRUE(WriteFileDurable(dir + "/code.json",
                               json::Marshal(CodeFile{" " + code + "\n", *proof}), 0600));

  // Both are declared before the instance, so they are destroyed after it: its Log callback holds
  // them by reference and can be called from the thread that runs it.
  std::mutex mu;
  std::string log;
  auto in = Instance::Open(Config{.Dir = dir,
                                  .Kind = "lighthouse",
                                  .Interval = std::chrono::seconds(1),
                                  .Log =
                                      [&](const std::string& s) {
                                        std::lock_guard lock(mu);
                                        log += s;
                                      },
                                  .ListenHost = "127.0.0.1"});
  ASSERT_TRUE(in) << in.error().text();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] { EXPECT_TRUE((*in)->Run(ctx)); });

  StatusRecord s;
  // Waits about 60 seconds at most, 600 rounds of 100 ms. A status file that is absent or can't be
  // decoded yet just costs another round.
  for (int i = 0; i < 600 && s.state != "listening"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto text = ReadFile(dir + "/run/status.json")) (void)json::Unmarshal(*text, &s);
  }
  // Stop and join come before any further ASSERT, since a failing one returns from the test and
  // destroying a thread that is still joinable ends the process.
  cancel();
  run.join();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(s.state, "listening") << s.error << "\n" << log << control_->Err();
  }
  EXPECT_EQ(s.port, port);
  EXPECT_FALSE(s.dev.empty());
  EXPECT_FALSE(s.config.empty());
  EXPECT_FALSE(s.cert.empty());
  const device::State st = (*in)->Dev().Snapshot();
  EXPECT_EQ(st.applied.at("config"), s.config);
  EXPECT_EQ(st.applied.at("cert"), s.cert);
  auto last = (*in)->LastApplied();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->result, "applied");
  EXPECT_EQ(last->fp, s.config);
  EXPECT_FALSE(std::filesystem::exists(dir + "/run/pki/host.crt.new"));

  // Control bound the placement to the new machine and used the code.
  auto c = store::Conn::Connect(Context::Background(), Url(""));
  ASSERT_TRUE(c);
  auto rows = (*c)->Query(Context::Background(),
                          "SELECT device_id FROM edge_placements WHERE id = '" + placement + "'");
  ASSERT_TRUE(rows) << rows.error().text();
  std::string bound;
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Scan(&bound));
  // The seeding INSERT named no device_id, so a match with the instance's own id shows that the
  // row was filled in afterwards.
  EXPECT_EQ(bound, s.dev);
  // After the stop nothing holds the port.
  EXPECT_FALSE((*in)->Running());
  EXPECT_FALSE(Bound("127.0.0.1", port));
  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

}  // namespace
}  // namespace korvel::edge::instance
