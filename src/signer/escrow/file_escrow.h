// FileEscrow: the escrow store in a local directory, one file per object,
// each made with an exclusive create (mode 0400) so that a name is written
// once. A value type; safe from any thread, since two writers of one name
// meet at the file system's exclusive create (one wins, the other gets
// kErrEscrowExists).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "signer/custody/contracts.h"

namespace korvel::signer {

class FileEscrow final : public EscrowStore {
 public:
  FileEscrow() = default;
  explicit FileEscrow(std::string dir) : Dir(std::move(dir)) {}

  // The object's bytes; a missing object gives the file system's
  // not-found error (IsNotExist).
  Result<Bytes> Get(const Context& ctx, std::string_view name) override;
  // Creates Dir (0700) and then the object; kErrEscrowExists when it is
  // there already. Before Put returns, the object's bytes, its directory
  // entry and the entries of any directories this call made are synced:
  // it may be the only recovery copy of a key in use. A failed write or
  // sync removes the file ("escrow: write: %w", "escrow: sync: %w"); other
  // open failures are "escrow: %w".
  Status Put(const Context& ctx, std::string_view name, std::span<const uint8_t> data) override;
  // The names of the regular files whose names are valid, ascending.
  Result<std::vector<std::string>> List(const Context& ctx) const;

  std::string Dir;

 private:
  std::string path(std::string_view name) const;
};

}  // namespace korvel::signer
