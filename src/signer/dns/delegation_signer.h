// DelegationSigner: control's way to have a DNS-delegation trigger signed by
// the signer's dnsauth key. A thin wrapper over the signer client; shared by
// all of control's tasks.
#pragma once

#include <span>

#include "base/encoding.h"
#include "signer/rpc/client.h"

namespace korvel::signer {

struct DelegationSigner {
  Client C;

  // The signature over body, or the call's error unchanged.
  Result<Bytes> SignDelegation(const Context& ctx, std::span<const uint8_t> body) const;
};

}  // namespace korvel::signer
