// The visited side of a person's home statement: a machine may carry the
// statement and its home's trust document in a check-in, tech-register or
// tech-mint request. The wrapper hands both to the core, which judges them
// while the operation runs, and then fits the answer to the verdict: a
// refusal the statement caused becomes a statement refusal, the time the
// verdict stands here is reported, and the next check-in is brought
// forward to within a third of it. The carried statement lives in the one
// request's context; nothing here keeps state.
#pragma once

#include "base/context.h"
#include "deviceapi/ops.h"

namespace korvel::deviceapi {

// op, run with the request's carried home statement when it has one (else
// exactly as op), its answer and error adjusted by carriedAnswer.
opFunc withCarried(opFunc op);

// The operation's outcome fitted to the verdict recorded in ctx (the
// context the operation ran with).
OpAnswer carriedAnswer(const Context& ctx, OpAnswer out);

}  // namespace korvel::deviceapi
