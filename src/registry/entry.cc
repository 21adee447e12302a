/*
 * Seals log entries and parses them into the parts the fold needs; the caller must still check the
 * signature with Env.Verify before relying on E.
 */
#include "registry/entry.h"

#include "base/json.h"
#include "protocol/errors.h"
#include "protocol/strict_json.h"
#include "registry/statement.h"

namespace korvel::registry {

Result<std::string> SealEntry(const protocol::Signer& signer, int64_t gseq,
                              std::optional<std::string> gprev, std::string_view statement,
                              std::string_view org, std::string_view ts) {
  Entry e{gseq, std::move(gprev), std::string(statement), std::string(org), std::string(ts)};
  protocol::Envelope env =
      KORVEL_TRY(protocol::Seal(signer, kPurposeEntry, json::Marshal(e), /*with_pub=*/false));
  return env.Marshal();
}

Result<ParsedEntry> ParseEntry(std::string_view data) {
  ParsedEntry pe;
  pe.Env = KORVEL_TRY(protocol::ParseEnvelope(data, kLimit));
  // Checked before the body is decoded, so an envelope of another kind fails with kErrPurpose and
  // not with a decoding error.
  if (pe.Env.p != kPurposeEntry) return Fail(protocol::kErrPurpose);
  pe.Raw = std::string(data);
  pe.Body = KORVEL_TRY(pe.Env.Body());
  KORVEL_TRY(protocol::DecodeStrict(pe.Body, kLimit, &pe.E));
  // Taken over the body and not the whole envelope; the next entry's gprev must equal this value.
  pe.Hash = Hash(pe.Body);
  return pe;
}

}  // namespace korvel::registry
