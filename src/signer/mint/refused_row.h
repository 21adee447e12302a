// The refused audit row of one tech mint, written where a refusal is made:
// the step that refuses knows whether its error is audited, so nothing
// downstream has to tell a refusal from a store failure by its shape.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "signer/service.h"

namespace korvel::signer {

class MintRefusals {
 public:
  MintRefusals(const Service& s, const Context& ctx, std::optional<OrgID> org, std::string mint,
               std::string request_id)
      : s_(s),
        ctx_(ctx),
        org_(std::move(org)),
        mint_(std::move(mint)),
        rid_(std::move(request_id)) {}

  // Writes the "IssueTechCert.refused" row (subject the mint id, detail
  // {"error": err's text}) and gives err back unchanged. The row's own
  // failure is not reported: the refusal is what the caller answers.
  Error operator()(Error err) const;

 private:
  const Service& s_;
  const Context& ctx_;
  std::optional<OrgID> org_;  // none: the instance's row
  std::string mint_;
  std::string rid_;
};

}  // namespace korvel::signer
