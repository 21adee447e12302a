/*
 * Brings a host's NAT64 translator in line with a document by writing its configuration file and
 * then watching the kernel until the tun device, its MTU and its routes match. Apply parses the
 * document, writes the conf and a new generation value, waits, and saves the document as last good
 * only after the device has come up. PutBack and Restore return to that saved copy, or stop the
 * translator through Withdraw. Guards checks nft text on its own; Apply and Restore take the guard
 * state as a flag from their caller.
 */
#include "edge/nat64apply/nat64apply.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "render/nft/ifname.h"
#include "render/profile/korvel.h"

namespace korvel::edge::nat64apply {
namespace nft = render::nft;
namespace {

constexpr size_t kDetailMax = 400;

std::string Cut(const std::string& s) { return CutUTF8(s, kDetailMax); }

// The views point into s, so its text must outlive them. Text that ends in a newline yields a last
// empty view, and empty text yields one.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// /proc/net/route writes an IPv4 address as the 32-bit word in host order
// (little-endian here): its four bytes from the last to the first.
std::string RouteHex4(const std::array<uint8_t, 4>& b) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}", b[3], b[2], b[1], b[0]);
}

std::array<uint8_t, 4> Mask4(int bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the case for 0. With 22 bits the mask is
  // FFFFFC00, or 255.255.252.0.
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
}

const render::profile::KorvelProfile& Profile() {
  static const render::profile::KorvelProfile p = [] {
    auto r = render::profile::Korvel();
    // The profile is carried inside the executable: a broken one is a
    // broken build.
    if (!r) std::abort();
    return *r;
  }();
  return p;
}

}  // namespace

Result<IfaceInfo> SystemIface(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail("no such network interface");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysFail("socket", name, errno));
  ifreq r{};
  // The length check above leaves at least one zero byte of the cleared struct behind the name, so
  // it stays terminated.
  std::memcpy(r.ifr_name, name.data(), name.size());
  IfaceInfo info;
  if (::ioctl(fd, SIOCGIFFLAGS, &r) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return Fail(SysFail("route ip+net", name, e));
  }
  // Taken out before the next ioctl, whose MTU answer lands in the same union.
  info.up = (r.ifr_flags & IFF_UP) != 0;
  if (::ioctl(fd, SIOCGIFMTU, &r) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SysFail("route ip+net", name, e));
  }
  info.mtu = r.ifr_mtu;
  ::close(fd);
  return info;
}

Result<IfaceInfo> SystemLinks::Link(const std::string& name) const { return SystemIface(name); }

Status LinuxHost::Gone(const std::string& iface) const {
  auto look = Devices->Link(iface);
  if (!look) return Ok();
  return Fail(fmt::format("tun {}: still there", iface));
}

Status LinuxHost::Up(const nft::NAT64& v) const {
  auto look = Devices->Link(v.Tun);
  if (!look) return Fail(fmt::format("tun {}: absent", v.Tun));
  if (!look->up) return Fail(fmt::format("tun {}: not up", v.Tun));
  if (look->mtu != v.MTU)
    return Fail(fmt::format("tun {}: MTU {}, want {}", v.Tun, look->mtu, v.MTU));
  const std::string proc = ProcNet.empty() ? "/proc/net" : ProcNet;

  const std::string v6 = KORVEL_TRY(ReadFile(proc + "/ipv6_route"));
  const auto a16 = v.Prefix.Addr().As16();
  std::string want6;
  for (uint8_t b : a16) want6 += fmt::format("{:02x}", b);
  // The kernel lists the address as 32 hex digits without colons and the length in hex too: /96 is
  // 60. The device is the tenth field.
  const std::string len6 = fmt::format("{:02x}", v.Prefix.Bits());
  bool found = false;
  for (std::string_view line : Lines(v6)) {
    auto f = Fields(line);
    if (f.size() == 10 && f[0] == want6 && f[1] == len6 && f[9] == v.Tun) found = true;
  }
  if (!found) return Fail(fmt::format("no route {} dev {}", v.Prefix.String(), v.Tun));

  const std::string v4 = KORVEL_TRY(ReadFile(proc + "/route"));
  // Masked first because the table holds the network address; the mask is the eighth field.
  const std::string dst = RouteHex4(v.Pool.Masked().Addr().As4());
  const std::string mask = RouteHex4(Mask4(v.Pool.Bits()));
  found = false;
  for (std::string_view line : Lines(v4)) {
    auto f = Fields(line);
    if (f.size() >= 8 && f[0] == v.Tun && f[1] == dst && f[7] == mask) found = true;
  }
  if (!found) return Fail(fmt::format("no route {} dev {}", v.Pool.String(), v.Tun));
  return Ok();
}

// Compares whole lines, indentation and set order included, so a change to how these nft lines are
// rendered has to be matched here or the answer becomes false.
bool Guards(std::string_view doc, std::string_view tun, std::string_view overlay) {
  if (!nft::IsInterfaceName(tun) || !nft::IsInterfaceName(overlay) || tun == overlay) return false;
  const auto lines = Lines(doc);
  size_t i = 1;
  while (i < lines.size() && lines[i] != "table inet dadaze_nat {") ++i;
  if (i >= lines.size()) return false;
  while (i < lines.size() && lines[i] != "  chain forward {") ++i;
  if (i >= lines.size()) return false;
  const size_t begin = i + 1;
  size_t end = begin;
  while (end < lines.size() && lines[end] != "  }") ++end;
  if (end >= lines.size() || end == begin) return false;

  const std::string set = fmt::format("{{ \"{}\", \"{}\" }}", overlay, tun);
  const std::string in = "    meta nfproto ipv6 iifname != " + set + " drop";
  const std::string out = "    meta nfproto ipv6 oifname != " + set + " drop";
  bool have_in = false, have_out = false, have_ct = false;
  // The search ends at the established,related accept: a drop placed after it doesn't count, since
  // nft would already have accepted packets of known connections.
  for (size_t k = begin; k < end && !have_ct; ++k) {
    if (lines[k] == in) have_in = true;
    if (lines[k] == out) have_out = true;
    if (lines[k] == "    ct state established,related accept") have_ct = true;
  }
  return have_in && have_out && have_ct &&
         lines[end - 1] == fmt::format("    iifname \"{}\" drop", tun);
}

Status Pinned(const nft::NAT64& v) {
  const auto& p = Profile().nat64;
  if (v.Tun != p.tun)
    return Fail(fmt::format("nat64apply: the translator interface {} isn't the profile's {}",
                            Quote(v.Tun), Quote(p.tun)));
  if (v.Pool != p.pool)
    return Fail(fmt::format("nat64apply: the translation pool {} isn't the profile's {}",
                            v.Pool.String(), p.pool.String()));
  return Ok();
}

// Stored copies pass through here as well as new documents, so a last-good document that doesn't
// fit the profile is refused.
Result<nft::NAT64> Parse(std::string_view doc) {
  nft::NAT64 v = KORVEL_TRY(nft::ParseNAT64Doc(doc));
  KORVEL_TRY(Pinned(v));
  return v;
}

std::string Conf(const nft::NAT64& v) {
  return fmt::format(
      "# korvel: written by the gateway node from its signed nat64 doc. Don't edit; the next "
      "apply replaces it.\n"
      "tun-device {}\n"
      "ipv4-addr {}\n"
      "prefix {}\n"
      "dynamic-pool {}\n"
      "offlink-mtu {}\n"
      "wkpf-strict no\n",
      v.Tun, v.Pool.Masked().Addr().Next().String(), v.Prefix.String(), v.Pool.String(), v.MTU);
}

Applier::Applier(Settings s) : s_(std::move(s)) {
  if (!s_.H) s_.H = std::make_shared<LinuxHost>();
  if (s_.Wait <= Duration::zero()) s_.Wait = std::chrono::seconds(30);
  if (s_.Poll <= Duration::zero()) s_.Poll = std::chrono::milliseconds(250);
}

std::string Applier::LastGood() const { return ReadFile(LastGoodPath()).value_or(""); }

bool Applier::Running() const {
  auto c = ReadFile(ConfPath());
  return c && !c->empty();
}

// The time in nanoseconds changes the file even when the conf is the same. WriteConf and Withdraw
// change the conf first, so a reader that sees the new value finds the conf already settled.
Status Applier::WriteGeneration() const {
  if (::mkdir(s_.ConfDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(SysFail("mkdir", s_.ConfDir, errno));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return WriteFileDurable(GenerationPath(), fmt::format("{}\n", ns), 0600);
}

Status Applier::WriteConf(const nft::NAT64& v) const {
  if (::mkdir(s_.ConfDir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(SysFail("mkdir", s_.ConfDir, errno));
  KORVEL_TRY(WriteFileDurable(ConfPath(), Conf(v), 0600));
  return WriteGeneration();
}

// The check runs at least once, and a timeout returns its latest error. If the sleep is cut short,
// the sleep's error text is added to it.
Status Applier::Until(const Context& ctx, const std::function<Status()>& check) const {
  const auto deadline = std::chrono::steady_clock::now() + s_.Wait;
  for (;;) {
    Status st = check();
    if (st) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) return st;
    if (Status w = SleepFor(ctx, s_.Poll); !w)
      return Fail(
          Error::Wrapped(fmt::format("{} ({})", st.error().text(), w.error().text()), st.error()));
  }
}

Status Applier::Withdraw(const Context& ctx) const {
  // The name has to be found before the conf is removed. A valid name in the conf wins over the
  // last-good document's, and nat64 serves when neither gives one.
  std::string tun = "nat64";
  if (auto v = Parse(LastGood()); v) tun = v->Tun;
  if (auto conf = ReadFile(ConfPath()); conf) {
    for (std::string_view line : Lines(*conf)) {
      if (!line.starts_with("tun-device ")) continue;
      std::string_view name = line.substr(std::string_view("tun-device ").size());
      if (nft::IsInterfaceName(name)) tun = std::string(name);
    }
  }
  if (::unlink(ConfPath().c_str()) != 0 && errno != ENOENT)
    return Fail(SysFail("remove", ConfPath(), errno));
  KORVEL_TRY(WriteGeneration());
  return Until(ctx, [&] { return s_.H->Gone(tun); });
}

Status Applier::PutBack(const Context& ctx, const std::string& copy) const {
  if (copy.empty()) return Withdraw(ctx);
  auto v = Parse(copy);
  // A refused copy stops the translator and still returns an error, even when the stop succeeds.
  if (!v) {
    if (Status w = Withdraw(ctx); !w)
      return Fail(Error::Wrapped(
          fmt::format("refused ({}); stop: {}", v.error().text(), w.error().text()), w.error()));
    return Fail(Error::Prefix("refused", v.error()));
  }
  KORVEL_TRY(WriteConf(*v));
  return Until(ctx, [&] { return s_.H->Up(*v); });
}

Outcome Applier::Apply(const Context& ctx, std::string_view doc, const std::string& fp,
                       bool guarded, const std::string& applied_fp) const {
  Outcome failed{.result = "failed", .fingerprint = applied_fp};
  auto v = Parse(doc);
  if (!v) {
    failed.detail = Cut(v.error().text());
    return failed;
  }
  if (!guarded) {
    failed.detail = fmt::format(
        "the applied nft doc doesn't drop the translator's traffic (iifname {} drop): NAT64 "
        "waits for it",
        Quote(v->Tun));
    return failed;
  }
  const std::string conf = Conf(*v);
  // Read before anything is written: PutBack returns to this copy if a later step fails.
  const std::string last = LastGood();
  const std::string current = ReadFile(ConfPath()).value_or("");
  // Equal files aren't enough; a device that has gone down leads to a fresh write.
  if (doc == last && conf == current && s_.H->Up(*v))
    return Outcome{.result = "unchanged", .fingerprint = fp};

  // The conf may already be in place when the generation write fails, so the old state is put back
  // here too.
  if (Status st = WriteConf(*v); !st) {
    (void)PutBack(ctx, last);
    failed.detail = Cut("write: " + st.error().text());
    return failed;
  }
  if (Status st = Until(ctx, [&] { return s_.H->Up(*v); }); !st) {
    std::string detail = "the translator didn't come up: " + st.error().text();
    if (Status pb = PutBack(ctx, last); !pb) detail += "; last good: " + pb.error().text();
    return Outcome{.result = "rolled_back", .fingerprint = applied_fp, .detail = Cut(detail)};
  }
  // Without a saved copy a later Restore would bring back the old document, so the new one is
  // undone instead of left running.
  if (Status st = WriteFileDurable(LastGoodPath(), doc, 0600); !st) {
    std::string detail = "last-good not saved: " + st.error().text();
    if (Status pb = PutBack(ctx, last); !pb) detail += "; last good: " + pb.error().text();
    failed.detail = Cut(detail);
    return failed;
  }
  return Outcome{.result = "applied", .fingerprint = fp};
}

// True means the translator is up from the last-good document, false that it was withdrawn because
// there was no copy or no guard.
Result<bool> Applier::Restore(const Context& ctx, bool guarded) const {
  const std::string last = LastGood();
  if (last.empty() || !guarded) {
    KORVEL_TRY(Withdraw(ctx));
    return false;
  }
  auto v = Parse(last);
  if (!v) {
    std::vector<Error> errs{Error::Prefix("nat64apply: last good refused", v.error())};
    if (Status w = Withdraw(ctx); !w) errs.push_back(w.error());
    return Fail(errs.size() == 1 ? errs[0] : Error::Join(std::move(errs)));
  }
  // A translator that already matches is left alone, with its generation unchanged.
  if (ReadFile(ConfPath()).value_or("") == Conf(*v) && s_.H->Up(*v)) return true;
  KORVEL_TRY(PutBack(ctx, last));
  return true;
}

}  // namespace korvel::edge::nat64apply
