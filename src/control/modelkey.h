// The bug watch's model key: the outside model's API key, read from its key
// source at every call so a rotated key is picked up.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bugintake/github/keysource.h"

namespace korvel::control {

// The key sources live with the issue-tracker client; control names them
// unqualified.
using github::FileKey;
using github::KeySource;
using github::ModeText;
using github::NewKeyVaultKey;

class ModelKey {
 public:
  explicit ModelKey(std::shared_ptr<const KeySource> src) : src_(std::move(src)) {}
  // The source's bytes as text, white space trimmed from both ends; the
  // bytes read are zeroed before returning. The source's error unchanged.
  Result<std::string> APIKey(const Context& ctx) const;

 private:
  std::shared_ptr<const KeySource> src_;
};

}  // namespace korvel::control
