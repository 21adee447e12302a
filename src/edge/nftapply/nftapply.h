// The gateway's nftables applier. Every kernel operation is one run of the
// nft program as a child process: a document is checked, then loaded as one
// transaction, and the last one that loaded is kept as "nft.last-good" in
// the node's state folder, put back when a new document fails and at start.
// It reads back a hash of the table "inet dadaze_nat" and its named
// counters, and switches IPv4 or IPv6 forwarding.
//
// No lock and no state in memory: the node calls it from its one task.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::edge::nftapply {

// One run of nft: the combined output, or an error with it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::string> Run(const Context& ctx, std::string_view input,
                                  const std::vector<std::string>& args) const = 0;
};

// The real program; Bin empty: "nft" on the search path. The child is
// killed when ctx ends.
class Exec final : public Runner {
 public:
  explicit Exec(std::string bin = "") : Bin(std::move(bin)) {}
  Result<std::string> Run(const Context& ctx, std::string_view input,
                          const std::vector<std::string>& args) const override;
  std::string Bin;
};

struct Outcome {
  std::string result;       // "unchanged", "applied", "failed" or "rolled_back"
  std::string fingerprint;  // the one the node now counts as applied
  std::string table_hash;   // empty when it couldn't be read
  std::string detail;       // at most 400 bytes
  bool settled = true;      // false: the ruleset in force is not in order
  bool operator==(const Outcome&) const = default;
};

class Applier {
 public:
  // profile: "korvel" (documents touch only our table) or "v0compat".
  Applier(std::shared_ptr<const Runner> r, std::string dir, std::string profile = "korvel");

  Status Check(std::string_view doc) const;
  Outcome Apply(const Context& ctx, std::string_view doc, const std::string& fp,
                const std::string& applied_fp) const;
  // The last good copy; empty when missing or unreadable.
  std::string LastGood() const;
  // Loads the last good copy at start; false, no error, when there is none.
  Result<bool> Restore(const Context& ctx) const;
  Result<std::string> TableHash(const Context& ctx) const;
  Result<std::map<std::string, uint64_t>> Counters(const Context& ctx) const;

  std::string LastGoodPath() const { return dir_ + "/nft.last-good"; }

 private:
  Status Load(const Context& ctx, std::string_view doc) const;
  std::shared_ptr<const Runner> r_;
  std::string dir_, profile_;
};

// A forwarding switch file; empty path: /proc/sys/net/ipv4/ip_forward.
struct Forwarding {
  std::string Path;
  Status Set(bool on) const;
  Result<bool> On() const;
};

}  // namespace korvel::edge::nftapply
