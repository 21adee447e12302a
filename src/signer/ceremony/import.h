// The signer host's side of the key-import ceremony: the import request
// (a new TPM-held import transport key) and the import of one bundle made
// offline from a key's escrow object, after pinning the bundle to what the
// database and the configuration already say about that key. Only the
// sealed-envelope backend imports. Functions over the one Service; safe
// from any thread, the transport key's use serialised by the KEK's mutex.
//
// The records ImportRequest and ImportBundle (files.h) share their names
// with the operations below, so code that sees both names the records as
// `struct ImportRequest` and `struct ImportBundle`.
#pragma once

#include <span>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "signer/ceremony/files.h"
#include "signer/custody/key.h"
#include "signer/envelope/envelope.h"
#include "signer/service.h"

namespace korvel::signer {

// The service's backend when it is the sealed-envelope one, else null.
Envelope* envelopeBackend(const Service& s);

// Checks the bundle (custody floor, envelope backend, ref, pin), opens it
// with the import transport key and checks the seed against the bundle's
// public key. The caller zero-fills the seed.
Result<Bytes> openBundle(Service& s, const Context& ctx, const struct ImportBundle& bundle);
// Stores an opened bundle's key through the envelope backend (a new record,
// or the same key re-sealed in place) and audits it as "ImportKey".
Result<KeyResp> importOpened(Service& s, const Context& ctx, const struct ImportBundle& bundle,
                             std::span<const uint8_t> seed);
// A "ca" bundle must be the key of one of its org's CA certificates; a
// "controller" or "registry-allocator" bundle is pinned by pinInstance; an
// "anchor" bundle needs no pin.
Status pinImport(Service& s, const Context& ctx, const struct ImportBundle& bundle);
// An instance key must match the newest key row of its class, and a
// controller key the instance's controller key ids, where those exist; a
// key nothing pins is refused.
Status pinInstance(Service& s, const Context& ctx, const struct ImportBundle& bundle);

// A new import transport key (replacing any earlier one) and its request.
// Does not need the custody floor.
Result<struct ImportRequest> ImportRequest(Service& s, const Context& ctx);
// openBundle, then importOpened; the seed is zero-filled on every way out.
Result<KeyResp> ImportBundle(Service& s, const Context& ctx, const struct ImportBundle& bundle);

}  // namespace korvel::signer
