// The bug watch's case-file drop over one object sink of the registry
// mirror's kind (a directory or a blob container). Case files are evidence:
// a name once written is never replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "control/config.h"
#include "registry/mirror/mirror.h"

namespace korvel::control {

// The registry mirror's sink.
using ObjectSink = registry::mirror::Sink;

class DropSink {
 public:
  explicit DropSink(std::shared_ptr<const ObjectSink> sink) : sink_(std::move(sink)) {}
  Result<std::optional<Bytes>> Get(const Context& ctx, std::string_view name) const {
    return sink_->Get(ctx, name);
  }
  // Always create-only.
  Status Put(const Context& ctx, std::string_view name, std::span<const uint8_t> data) const {
    return sink_->Put(ctx, name, data, true);
  }

 private:
  std::shared_ptr<const ObjectSink> sink_;
};

// The sink a store section names: its directory, else its blob container.
inline Result<std::shared_ptr<const ObjectSink>> objectSink(const StoreSection& s) {
  if (!s.dir.empty()) return std::make_shared<const registry::mirror::DirSink>(s.dir);
  registry::mirror::BlobSink blob =
      KORVEL_TRY(registry::mirror::NewBlobSink(s.container_url, s.client_id));
  return std::make_shared<const registry::mirror::BlobSink>(std::move(blob));
}

}  // namespace korvel::control
