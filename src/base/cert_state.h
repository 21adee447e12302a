// The states of a device's and of a tech's certificates as values: the
// texts of the issued_certs (and issued_certs_archive) and of the
// tech_mints tables' state columns, each read once where a row is read (an
// unknown text is an error there; the columns' checks admit only these) and
// written back as the same text wherever a certificate goes out (rows,
// answers, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a device's certificate stands: issued and not yet seen in use,
// the one in use, replaced by a newer one, revoked, or past its end.
enum class CertState : uint8_t {
  kStaged,
  kLive,
  kSuperseded,
  kRevoked,
  kExpired,
};

// Where a tech's minted certificate stands: the one in use, replaced by a
// newer mint, past its end, or revoked.
enum class TechMintState : uint8_t {
  kLive,
  kSuperseded,
  kExpired,
  kRevoked,
};

inline const Error kErrUnknownCertState = NewError("unknown certificate state");
inline const Error kErrUnknownTechMintState = NewError("unknown tech mint state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<CertState> {
  static constexpr auto kList =
      std::to_array<EnumText<CertState>>({{CertState::kStaged, "staged"},
                                          {CertState::kLive, "live"},
                                          {CertState::kSuperseded, "superseded"},
                                          {CertState::kRevoked, "revoked"},
                                          {CertState::kExpired, "expired"}});
  static const Error& Unknown() { return kErrUnknownCertState; }
};
template <>
struct EnumTexts<TechMintState> {
  static constexpr auto kList =
      std::to_array<EnumText<TechMintState>>({{TechMintState::kLive, "live"},
                                              {TechMintState::kSuperseded, "superseded"},
                                              {TechMintState::kExpired, "expired"},
                                              {TechMintState::kRevoked, "revoked"}});
  static const Error& Unknown() { return kErrUnknownTechMintState; }
};

}  // namespace korvel
