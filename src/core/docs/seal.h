// Sealing a render's documents for one machine: each document's content
// fingerprint against what the machine reports it holds, a new generation
// (in its own short org transaction) for a content not issued before, and
// the "doc" envelope the signer seals over it. Unchanged documents cost one
// hash and nothing else. Safe from any thread; the signer calls run outside
// every transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "protocol/records.h"

namespace korvel::store {
class Tx;
}
namespace korvel::protocol {
struct Doc;
}

namespace korvel::core {

struct Core;
struct Snapshot;
struct Rendered;

// The Have record as a map from document kind to the fingerprint it
// reports (empty members left out; a kind without a member is absent).
std::map<std::string, std::string> haveByKind(const protocol::Have& have);

// The generation step inside the caller's org transaction: the generation
// for the document's new fingerprint under its kind for the snapshot's
// machine, setting doc.Apply. Content already issued keeps its generation
// and apply and writes nothing; a changed configuration restarts when its
// own-CA set differs from the one last issued; a new generation is the
// larger of the last plus one and the database clock in microseconds.
Result<int64_t> docGeneration(const Context& ctx, store::Tx& tx, const Snapshot& snap,
                              std::string_view fp, Rendered& doc);

// The body of one "doc" envelope: the document for the snapshot's org and
// machine, at generation gen with fingerprint fp, issued at now (whole
// seconds, UTC), its content in unpadded base64url.
protocol::Doc docBody(const Snapshot& snap, const Rendered& d, int64_t gen, std::string fp,
                      Time now);

// The marshalled "doc" envelopes of the snapshot's documents that the
// machine doesn't hold, in the snapshot's order (applied: kind to the
// fingerprint it reports). The machine is the snapshot's Device row: a
// device, or in a tech render the tech mint, whose documents are kept under
// the mint's own id. The first store or signer error is returned at once;
// generations already written stay.
Result<std::vector<Bytes>> sealDocsFor(Core& c, const Context& ctx, const Snapshot& snap,
                                       const std::map<std::string, std::string>& applied);

// sealDocsFor the snapshot's own device with the machine's Have record.
Result<std::vector<Bytes>> SealDocs(Core& c, const Context& ctx, const Snapshot& snap,
                                    const protocol::Have& have);

}  // namespace korvel::core
