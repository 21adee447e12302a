// Test support: azurite's blob service on a loopback port picked at run
// time, with a container and an account shared-access signature signed
// with the emulator's well-known development key. Callers skip when it
// cannot start, and fail instead when CI is set.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace korvel::signer::testing {

class Azurite {
 public:
  // Starts the emulator; null with *why set when it cannot run.
  static std::unique_ptr<Azurite> Start(std::string* why);
  ~Azurite();  // stops the node process and removes its data

  // "http://127.0.0.1:<port>/devstoreaccount1"
  const std::string& account_url() const { return account_url_; }
  // An account SAS (blob service; service, container and object; read,
  // write, delete, list, add, create), without a leading "?".
  const std::string& sas() const { return sas_; }
  // Makes a container; its URL.
  Result<std::string> CreateContainer(const std::string& name) const;

 private:
  Azurite() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string account_url_;
  std::string sas_;
};

}  // namespace korvel::signer::testing
