// What instance registry-reserve asks of the registry allocator: one
// reservation from the verb's arguments. The server always holds one:
// NoAllocator where this instance doesn't run the registry allocator (the
// verb refuses "this instance isn't the registry allocator"), and
// ServerAllocator over the registry server where it does. Set once at
// start, then only read from any request task.
#pragma once

#include <memory>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/context.h"

namespace korvel::registry::server {
class Server;
}

namespace korvel::adminapi {

struct RegistryAllocator {
  virtual ~RegistryAllocator() = default;
  // The reservation of --prefix (default: the NAT region) for --purpose
  // (default "nat-region"), or only its check with --check.
  virtual RunAnswer Reserve(const Context& ctx, const adminclient::Args& a) const = 0;
};

class NoAllocator final : public RegistryAllocator {
 public:
  RunAnswer Reserve(const Context& ctx, const adminclient::Args& a) const override;
};

class ServerAllocator final : public RegistryAllocator {
 public:
  explicit ServerAllocator(std::shared_ptr<const registry::server::Server> server)
      : server_(std::move(server)) {}
  RunAnswer Reserve(const Context& ctx, const adminclient::Args& a) const override;

 private:
  std::shared_ptr<const registry::server::Server> server_;
};

}  // namespace korvel::adminapi
