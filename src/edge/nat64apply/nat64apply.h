// The gateway's NAT64 translator applier. It never runs the translator: it
// writes the translator's "tayga.conf" into a folder shared with the
// translator's container, marks each change in "generation" (the host
// restarts the translator when that file changes, or stops it when the
// configuration is gone), then watches the kernel until the translator's
// tun device and routes show the change. The last document that came up is
// kept as "nat64.last-good" and put back after a failure and at start.
//
// No lock and no state in memory: the node calls it from its one task. A
// wait blocks that task for up to Wait.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "render/nft/nat64.h"

namespace korvel::edge::nat64apply {

// What the kernel shows of the translator.
class Host {
 public:
  virtual ~Host() = default;
  // Ok once the interface no longer exists.
  virtual Status Gone(const std::string& iface) const = 0;
  // Ok once the translator is up as v describes.
  virtual Status Up(const render::nft::NAT64& v) const = 0;
};

struct IfaceInfo {
  bool up = false;
  int64_t mtu = 0;
};

// A network device's flags and MTU by its name; an absent device fails.
class Links {
 public:
  virtual ~Links() = default;
  virtual Result<IfaceInfo> Link(const std::string& name) const = 0;
};

// The system's lookup in this process's network namespace (SystemIface).
class SystemLinks final : public Links {
 public:
  Result<IfaceInfo> Link(const std::string& name) const override;
};

// The kernel's own view: the device by name, and the routes from
// ProcNet's "ipv6_route" and "route" tables.
class LinuxHost final : public Host {
 public:
  std::string ProcNet;  // empty: "/proc/net"
  std::shared_ptr<const Links> Devices = std::make_shared<SystemLinks>();

  Status Gone(const std::string& iface) const override;
  Status Up(const render::nft::NAT64& v) const override;
};

// The system's lookup of a device's flags and MTU.
Result<IfaceInfo> SystemIface(const std::string& name);

// Whether the nftables document fences the translator in: the gateway's
// forward chain drops IPv6 that neither enters nor leaves through the two
// devices and ends by dropping whatever enters from the translator.
bool Guards(std::string_view nft, std::string_view tun, std::string_view overlay);

// The document's device and pool must be the native profile's.
Status Pinned(const render::nft::NAT64& v);

// The seven lines of "tayga.conf".
std::string Conf(const render::nft::NAT64& v);

struct Outcome {
  std::string result;       // "unchanged", "applied", "failed" or "rolled_back"
  std::string fingerprint;  // the one now counted as applied
  std::string detail;       // empty on success
  bool operator==(const Outcome&) const = default;
};

struct Settings {
  std::string Dir;                // the node's state folder
  std::string ConfDir;            // shared with the translator's container
  std::shared_ptr<const Host> H;  // null: a LinuxHost with its defaults
  Duration Wait{};                // 0: 30 s
  Duration Poll{};                // 0: 250 ms
};

class Applier {
 public:
  explicit Applier(Settings s);

  // guarded: the caller's Guards verdict over the rules in force.
  Outcome Apply(const Context& ctx, std::string_view doc, const std::string& fp, bool guarded,
                const std::string& applied_fp) const;
  // At start: brings the last good copy back, or withdraws the translator.
  Result<bool> Restore(const Context& ctx, bool guarded) const;
  // Stops the translator and waits for its device to go.
  Status Withdraw(const Context& ctx) const;
  // "tayga.conf" can be read and is not empty.
  bool Running() const;
  std::string LastGood() const;

  std::string LastGoodPath() const { return s_.Dir + "/nat64.last-good"; }
  std::string ConfPath() const { return s_.ConfDir + "/tayga.conf"; }
  std::string GenerationPath() const { return s_.ConfDir + "/generation"; }

 private:
  Status WriteConf(const render::nft::NAT64& v) const;
  Status WriteGeneration() const;
  Status Until(const Context& ctx, const std::function<Status()>& check) const;
  Status PutBack(const Context& ctx, const std::string& copy) const;

  Settings s_;
};

// The document read as the node accepts it: the strict reader, then the pins.
Result<render::nft::NAT64> Parse(std::string_view doc);

}  // namespace korvel::edge::nat64apply
