// Confirming the certificate a machine applied: at check-in the machine
// reports the content fingerprint of the certificate document it holds;
// the staged certificate with that fingerprint becomes live, every other
// staged or live one is superseded, and an older, still valid certificate
// carrying tags the confirmed one lacks is blocklisted ("tags-removed"), so
// that a removed tag can't keep working through a certificate left behind.
// Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// Maps a certificate PEM to its content fingerprint.
using CertFPFunc = std::function<std::string(std::string_view pem)>;

// Runs in the caller's org transaction (the check-in's). The fingerprints
// blocklisted; empty when the reported fingerprint matches no staged
// certificate of the device. Any failed write is returned at once.
Result<std::vector<std::string>> ConfirmCert(const Context& ctx, store::Tx& tx,
                                             const DeviceID& device_id,
                                             std::string_view reported_fp, const CertFPFunc& fp_of,
                                             Time now);

// The content fingerprint of a certificate's PEM text as stored.
std::string ContentFPOfPEM(std::string_view pem);

// The tags of old (sorted, without repeats) that now lacks.
std::vector<std::string> tagsLost(const std::vector<std::string>& old_tags,
                                  const std::vector<std::string>& new_tags);

}  // namespace korvel::core
