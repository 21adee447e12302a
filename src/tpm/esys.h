// Scope guards for the TPM's ESYS interface: answers that ESYS allocates
// and transient objects or sessions that must leave the TPM, which holds
// only a few at once. Include only where tss2_esys.h is wanted.
#pragma once

#include <fmt/format.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>

#include <string_view>

#include "base/error.h"

namespace korvel::tpm {

// The payload of TSSError: the response code as the TSS gave it.
struct TSSCode {
  TSS2_RC rc = 0;
};

// "<what>: <the TSS's text for rc>", carrying TSSCode.
inline Error TSSError(std::string_view what, TSS2_RC rc) {
  return Error::Typed(fmt::format("{}: {}", what, Tss2_RC_Decode(rc)), TSSCode{rc});
}

// Frees an ESYS-allocated answer when the scope ends; &p is the out
// parameter an ESYS call fills.
template <class T>
struct EsysPtr {
  T* p = nullptr;
  ~EsysPtr() { Esys_Free(p); }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// Flushes a transient object or session from the TPM when the scope ends;
// h may be given now or filled later by the call that makes it.
struct FlushOnExit {
  explicit FlushOnExit(ESYS_CONTEXT* e, ESYS_TR handle = ESYS_TR_NONE) : esys(e), h(handle) {}
  ~FlushOnExit() {
    if (h != ESYS_TR_NONE) Esys_FlushContext(esys, h);
  }
  FlushOnExit(const FlushOnExit&) = delete;
  FlushOnExit& operator=(const FlushOnExit&) = delete;

  ESYS_CONTEXT* esys;
  ESYS_TR h;
};

}  // namespace korvel::tpm
