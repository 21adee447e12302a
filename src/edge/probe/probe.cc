/*
 * Measures whether a set of overlay addresses answer a handshake, how fast, and how many echoes
 * come back. Run turns the targets into a YAML configuration and an EchoDevice, makes and starts
 * an engine, then polls it tick by tick, moving each target from pending, through waiting if it
 * wants echoes, to the results. Echo packets cross the device: send queues requests, the engine
 * takes them with Read and hands replies to Write, and answered gives the count back to the loop.
 * The device's mutex guards what the loop and the engine's threads share.
 */
#include "edge/probe/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "base/gotext.h"
#include "base/mutex.h"
#include "base/random.h"
#include "crypto/hpke.h"
#include "dadaze/cert/cert.h"
#include "dadaze/engine/checksum.h"
#include "render/dadaze/yaml.h"

namespace korvel::edge::probe {

namespace run {

namespace eng = dadaze::engine;
namespace y = render::dadaze;

// Also the resolution of a reported RTT: a handshake finished 120 ms after the start is seen, and
// reported, at the 150 ms tick if the sleeps are exact.
constexpr Duration kTick = std::chrono::milliseconds(50);
// Counted from the tick that saw the handshake, so a run may pass its limit: seen at 4.9 s under a
// 5 s limit, a silent target is waited for until 6.9 s.
constexpr Duration kEchoWait = std::chrono::seconds(2);
// EchoDevice's cap_ has this three written out in its formula, so the two must change together.
constexpr int kEchoes = 3;
constexpr std::string_view kData = "korvel-probe";

// The engine hands its device to the engine's threads; the run keeps its
// own handle to the same echo device.
class shared final : public eng::Device {
 public:
  explicit shared(std::shared_ptr<EchoDevice> d) : d_(std::move(d)) {}
  Status Activate() override { return d_->Activate(); }
  Status Close() override { return d_->Close(); }
  std::string Name() const override { return d_->Name(); }
  std::vector<IPPrefix> Networks() const override { return d_->Networks(); }
  korvel::Result<size_t> Read(std::span<uint8_t> b) override { return d_->Read(b); }
  korvel::Result<size_t> Write(std::span<const uint8_t> p) override { return d_->Write(p); }
  std::span<const eng::Gateway> RoutesFor(IPAddr a) const override { return d_->RoutesFor(a); }
  bool SupportsMultiqueue() const override { return false; }
  korvel::Result<std::unique_ptr<eng::Device>> NewMultiQueueReader() override {
    return d_->NewMultiQueueReader();
  }

 private:
  std::shared_ptr<EchoDevice> d_;
};

// A run's engine, stopped on every way out once made.
struct stopper {
  // Not owned. Run declares the stopper after the engine's unique_ptr, so Stop is called before
  // the engine is destroyed.
  Engine* e = nullptr;
  ~stopper() {
    if (e) e->Stop();
  }
};

}  // namespace run

korvel::Result<Key> Key::NewKey() {
  Key k;
  k.priv_ = RandomBytes(32);
  k.pub_ = KORVEL_TRY(crypto::X25519Public(k.priv_));
  return k;
}

Rules firewallFor(const std::vector<IPAddr>& echo) {
  Rules r;
  for (const IPAddr& a : echo) {
    FirewallRule rule{
        .port = "any", .proto = "icmp", .cidr = IPPrefix(a, a.Is4() ? 32 : 128).String()};
    r.outbound.push_back(rule);
    // The rule is moved from here, so the outbound copy has to be made first.
    r.inbound.push_back(std::move(rule));
  }
  return r;
}

korvel::Result<IPAddr> certAddr(std::string_view cert_pem) {
  korvel::Result<dadaze::cert::FromPEM> c = dadaze::cert::ParsePEM(cert_pem);
  if (!c) return Fail(Error::Prefix("probe cert", c.error()));
  // Guards the front() below, which is undefined on an empty list.
  if (c->cert.Networks().empty()) return Fail(NewError("probe cert: no network"));
  return c->cert.Networks().front().Addr();
}

korvel::Result<Bytes> echoRequest(IPAddr src, IPAddr dst, uint16_t id, uint16_t seq) {
  if (!src.Is6() || !dst.Is6())
    return Fail(fmt::format("probe: echo from {} to {}: IPv6 only", src.String(), dst.String()));
  // Eight header bytes plus twelve of data give 20, which goes into the payload length as the
  // bytes 0 and 20.
  const size_t icmp = 8 + run::kData.size();
  // The zero fill supplies the fields not set below, such as the ICMPv6 code, and keeps the
  // checksum bytes at zero while the sum is taken.
  Bytes p(40 + icmp, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(icmp >> 8);
  p[5] = static_cast<uint8_t>(icmp);
  p[6] = 58;
  p[7] = 64;
  std::array<uint8_t, 16> s = src.As16(), d = dst.As16();
  std::memcpy(&p[8], s.data(), 16);
  std::memcpy(&p[24], d.data(), 16);
  uint8_t* m = &p[40];
  // Type 128 is an echo request; Write looks for 129, the reply.
  m[0] = 128;
  // Identifier and sequence go out high byte first, and Write puts them together the same way to
  // find the request again.
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::memcpy(m + 8, run::kData.data(), run::kData.size());
  // RFC 4443: the pseudo-header of source, destination, length and next header.
  uint32_t acc = dadaze::engine::ChecksumAdd(&p[8], 32);
  // Length and next header are 32-bit fields in the pseudo-header, but both values fit 16 bits, so
  // adding them as numbers equals adding their words.
  acc += static_cast<uint32_t>(icmp);
  acc += 58;
  acc = dadaze::engine::ChecksumAdd(m, icmp, acc);
  uint16_t sum = dadaze::engine::ChecksumFold(acc);
  // Stored only now, since the sum above covers these two bytes as zero.
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return p;
}

korvel::Result<std::string> probeConfig(
    const Key& key, std::string_view cert_pem, const std::vector<std::string>& ca_pems,
    const std::map<std::string, std::vector<std::string>>& hosts, const Rules& rules,
    std::string_view listen) {
  namespace y = render::dadaze;
  std::string priv = KORVEL_TRY(dadaze::cert::MarshalHostPrivateKeyPEM(key.Priv()));
  std::string cas;
  for (size_t i = 0; i < ca_pems.size(); ++i) cas += (i ? "\n" : "") + ca_pems[i];
  y::M statics;
  // The map has one entry per overlay address, and static_host_map is the only section that
  // carries the targets' addresses.
  for (const auto& [addr, under] : hosts) {
    y::List l;
    for (const std::string& u : under) l.emplace_back(u);
    statics.e.push_back({addr, y::Value(std::move(l))});
  }
  auto ruleList = [](const std::vector<FirewallRule>& rs) {
    y::List l;
    for (const FirewallRule& r : rs)
      l.emplace_back(y::M{{"port", r.port}, {"proto", r.proto}, {"cidr", r.cidr}});
    return l;
  };
  y::M cfg{
      {"pki", y::M{{"ca", cas}, {"cert", std::string(cert_pem)}, {"key", priv}}},
      {"static_host_map", std::move(statics)},
      {"lighthouse", y::M{{"am_lighthouse", false}}},
      {"listen", y::M{{"host", std::string(listen)}, {"port", 0}}},
      {"tun", y::M{{"disabled", true}}},
      {"punchy", y::M{{"punch", false}}},
      {"relay", y::M{{"use_relays", false}}},
      {"handshakes", y::M{{"try_interval", "100ms"}, {"retries", 30}}},
      {"firewall",
       y::M{{"outbound", ruleList(rules.outbound)}, {"inbound", ruleList(rules.inbound)}}},
      {"logging", y::M{{"level", "error"}}},
  };
  std::fill(priv.begin(), priv.end(), '\0');
  return y::YAML(cfg);
}

// --- the echo device ---

EchoDevice::EchoDevice(IPAddr src, std::vector<IPAddr> targets)
    : src_(src), targets_(std::move(targets)), cap_(3 * targets_.size() + 1) {}

// Wakes a Read waiting for a packet as well as a send waiting for room. done_ is never reset, so a
// closed device stays closed.
Status EchoDevice::Close() {
  MutexLock lock(mu_);
  done_ = true;
  cv_.NotifyAll();
  return Ok();
}

std::vector<IPPrefix> EchoDevice::Networks() const {
  MutexLock lock(mu_);
  return nets_;
}

void EchoDevice::setNetworks(std::vector<IPPrefix> nets) {
  MutexLock lock(mu_);
  nets_ = std::move(nets);
}

korvel::Result<size_t> EchoDevice::Read(std::span<uint8_t> buf) {
  MutexLock lock(mu_);
  while (!(done_ || !out_.empty())) cv_.Wait(mu_);
  // Checked before the queue, so packets still queued at Close are not delivered.
  if (done_) return Fail(dadaze::engine::kErrDeviceClosed);
  Bytes p = std::move(out_.front());
  out_.pop_front();
  // Readers and senders wait on the same condition variable, so all are woken and each checks its
  // own condition again.
  cv_.NotifyAll();
  // A packet longer than the buffer is cut, and its tail is gone because the packet has already
  // left the queue.
  size_t n = std::min(p.size(), buf.size());
  std::memcpy(buf.data(), p.data(), n);
  return n;
}

// Ignored packets also report their full size, so the engine sees no write error for traffic that
// isn't counted.
korvel::Result<size_t> EchoDevice::Write(std::span<const uint8_t> p) {
  // Only a plain echo reply to us counts: no extension headers, at least
  // the IPv6 header and the echo's eight bytes.
  if (p.size() < 48 || (p[0] >> 4) != 6 || p[6] != 58 || p[40] != 129) return p.size();
  std::array<uint8_t, 16> dst{}, srcb{};
  std::memcpy(dst.data(), &p[24], 16);
  if (IPAddr::V6(dst) != src_) return p.size();
  std::memcpy(srcb.data(), &p[8], 16);
  echoKey k{.addr = IPAddr::V6(srcb),
            .id = static_cast<uint16_t>(p[44] << 8 | p[45]),
            .seq = static_cast<uint16_t>(p[46] << 8 | p[47])};
  MutexLock lock(mu_);
  // erase returns 1 only the first time a requested key comes back, so duplicates and replies
  // nobody asked for leave the count alone.
  if (want_.erase(k)) ++replies_[k.addr];
  return p.size();
}

korvel::Result<std::unique_ptr<dadaze::engine::Device>> EchoDevice::NewMultiQueueReader() {
  return Fail(NewError("unexpected EOF"));
}

void EchoDevice::send(IPAddr addr, uint16_t id) {
  if (std::find(targets_.begin(), targets_.end(), addr) == targets_.end()) return;
  for (uint16_t seq = 1; seq <= run::kEchoes; ++seq) {
    korvel::Result<Bytes> pkt = echoRequest(src_, addr, id, seq);
    // echoRequest refuses IPv4, so for such a target nothing is queued.
    if (!pkt) continue;
    MutexLock lock(mu_);
    // The key is recorded before the packet can be read, so even an immediate reply finds it. The
    // queue has room for three packets per target and one more (7 for two targets), so one send
    // per target never has to wait.
    want_.insert({.addr = addr, .id = id, .seq = seq});
    while (!(done_ || out_.size() < cap_)) cv_.Wait(mu_);
    if (done_) return;
    out_.push_back(std::move(*pkt));
    cv_.NotifyAll();
  }
}

int EchoDevice::answered(IPAddr addr) {
  MutexLock lock(mu_);
  auto it = replies_.find(addr);
  return it == replies_.end() ? 0 : it->second;
}

// --- the run ---

Probed Run(const Context& ctx, const dadaze::engine::Logger& logger, const Key& key,
           std::string_view cert_pem, const std::vector<std::string>& ca_pems,
           const std::vector<Target>& targets, Duration limit, std::string_view listen,
           const Options& opts) {
  std::map<std::string, Result> out;
  if (targets.empty()) return {.results = std::move(out), .err = Ok()};
  auto now = [&] { return opts.clock.Now(); };
  // A cut wait ends the run through ctx, which the loop reads.
  auto sleep = [&](Duration d) { (void)opts.clock.Sleep(ctx, d); };

  std::map<std::string, std::vector<std::string>> hosts;
  std::vector<IPAddr> echo;
  for (const Target& t : targets) {
    // Such a target gets its result at once and stays out of the engine's configuration; being in
    // out already also keeps its Placement from becoming pending later.
    if (!t.VPNAddr || !t.VPNAddr->valid() || t.Underlay.empty()) {
      out[t.Placement] = {.Err = "no overlay address or underlay"};
      continue;
    }
    // If two targets share an address, the later one's underlay list replaces the earlier.
    hosts[t.VPNAddr->String()] = t.Underlay;
    if (t.Echo) echo.push_back(*t.VPNAddr);
  }
  Rules rules = firewallFor(echo);
  korvel::Result<IPAddr> src = certAddr(cert_pem);
  // results stays unset here, which tells a failed run from one with an empty map.
  if (!src) return {.err = Fail(src.error())};
  auto dev = std::make_shared<EchoDevice>(*src, echo);
  korvel::Result<std::string> yaml = probeConfig(key, cert_pem, ca_pems, hosts, rules, listen);
  if (!yaml) return {.err = Fail(Error::Prefix("probe config", yaml.error()))};
  // Captures the shared_ptr by value; each device made wraps the one the loop sends on and counts
  // from.
  dadaze::engine::DeviceFactory factory = [dev](const dadaze::engine::DeviceSpec& spec)
      -> korvel::Result<std::unique_ptr<dadaze::engine::Device>> {
    dev->setNetworks(spec.networks);
    return std::unique_ptr<dadaze::engine::Device>(std::make_unique<run::shared>(dev));
  };
  EngineMaker make = opts.Make ? opts.Make : EngineMaker(OverlayEngine);
  korvel::Result<std::unique_ptr<Engine>> engine = make(*yaml, "korvel-probe", logger, factory);
  if (!engine) {
    // Configuration errors are the engine's to tell from creation errors.
    return {.err = Fail(engine.error())};
  }
  // Set before Start, so an engine whose Start fails is stopped too.
  run::stopper stop{.e = engine->get()};
  Engine& e = **engine;
  if (Status st = e.Start(); !st) return {.err = Fail(Error::Prefix("probe", st.error()))};

  // Taken after Start, so the RTT leaves out the time to make and start the engine.
  const Time t0 = now();
  std::map<std::string, const Target*> pending;
  for (const Target& t : targets)
    if (!out.contains(t.Placement) && !pending.contains(t.Placement)) {
      // Points into the caller's vector, which outlives the call.
      pending[t.Placement] = &t;
      e.StartHandshake(*t.VPNAddr);
    }
  // The low 16 bits of the clock's nanoseconds. All echoes of the run carry this identifier, and
  // Write counts no reply with another.
  const uint16_t id = static_cast<uint16_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  struct echoing {
    const Target* t;
    Result r;
    Time until;
  };
  std::map<std::string, echoing> waiting;
  const Time deadline = t0 + std::chrono::floor<Time::duration>(limit);
  bool fired = false;

  while (!pending.empty() || !waiting.empty()) {
    sleep(run::kTick);
    if (ctx.Done()) {
      // Targets with a finished handshake keep OK and the replies counted so far; only those still
      // pending are marked cancelled.
      for (auto& [p, _] : pending) out[p] = {.Err = "cancelled"};
      for (auto& [p, w] : waiting) {
        w.r.EchoReplies = dev->answered(*w.t->VPNAddr);
        out[p] = w.r;
      }
      return {.results = std::move(out), .err = ctx.Err()};
    }
    Time t = now();
    // Runs before the Established checks, so a handshake first visible on the deadline tick counts
    // as unanswered. Targets already waiting for echoes are untouched.
    if (!fired && t >= deadline) {
      fired = true;
      for (auto& [p, _] : pending)
        out[p] = {.Err = fmt::format("no handshake answer within {}", FormatDuration(limit))};
      pending.clear();
    }
    for (auto it = pending.begin(); it != pending.end();) {
      const Target& tg = *it->second;
      if (!e.Established(*tg.VPNAddr)) {
        ++it;
        continue;
      }
      Result r{.OK = true, .RTT = t - t0};
      if (tg.Echo) {
        r.EchoSent = run::kEchoes;
        dev->send(*tg.VPNAddr, id);
        // Uses the pending entry's key, so it must come before the erase below.
        waiting[it->first] = {
            .t = &tg, .r = r, .until = t + std::chrono::floor<Time::duration>(run::kEchoWait)};
      } else {
        out[it->first] = r;
        e.CloseTunnel(*tg.VPNAddr);
      }
      it = pending.erase(it);
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      int n = dev->answered(*it->second.t->VPNAddr);
      // Ends early once all three replies are in, otherwise at the first tick at or past until,
      // with whatever has been counted.
      if (n < run::kEchoes && t < it->second.until) {
        ++it;
        continue;
      }
      it->second.r.EchoReplies = n;
      out[it->first] = it->second.r;
      e.CloseTunnel(*it->second.t->VPNAddr);
      it = waiting.erase(it);
    }
  }
  return {.results = std::move(out), .err = Ok()};
}

}  // namespace korvel::edge::probe
