// The current key of a class, for an org or for the instance, and the
// one-time creation of the instance's own keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "signer/custody/key.h"
#include "signer/service.h"

namespace korvel::signer {

// The newest key of the class in the org: its ref and public key;
// kErrNoSuchKey wrapped as "...: the org has no <class> key" when none.
Result<std::pair<KeyRef, Bytes>> orgKey(const Service& s, const Context& ctx, const OrgID& org,
                                        std::string_view key_class);
// The newest instance key of the class; kErrNoSuchKey wrapped as
// "...: no instance <class> key" when none.
Result<std::pair<KeyRef, Bytes>> instanceKey(const Service& s, const Context& ctx,
                                             std::string_view key_class);

// Makes every enabled instance key that does not exist yet ("controller",
// then "registry-allocator" and "dnsauth" when configured) and answers them
// all by class. Idempotent: run again, it only reports them.
Result<std::map<std::string, KeyResp>> InitInstanceKeys(Service& s, const Context& ctx,
                                                        const EmptyReq& req = {});

// {ref, kid ("ed25519"), pub} of a key.
KeyResp MakeKeyResp(std::string_view ref, const Bytes& pub);

}  // namespace korvel::signer
