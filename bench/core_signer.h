// Shared by the benchmarks that run the real `korvel signer`: one swtpm, a
// fresh migrated database and the signer serving on it, and a Core wired to
// that signer as the control role wires its own. Set up once per benchmark
// process; a failure ends the process with its text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/core.h"
#include "signer/rpc/client.h"
#include "signer/testing/harness.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "tpm/testing/swtpm.h"

namespace korvel::core::bench {

[[noreturn]] void Die(std::string_view what, const Error& e);

struct RealSigner {
  std::unique_ptr<korvel::tpm::testing::SwTPM> tpm;
  store::testing::TestDatabase db;
  std::unique_ptr<signer::testing::SignerHarness> signer;
};

// Starts s: swtpm, a fresh database (KORVEL_TEST_PG), then `korvel signer
// init` and `run` on its signer login, configure changing the signer's
// config first when given. The signer and swtpm are stopped at exit; one
// RealSigner per process.
void StartSigner(RealSigner& s,
                 const std::function<void(signer::testing::SignerHarness&)>& configure = {});

// How a benchmark's Core is made: its controller id and URLs, its pool's
// options, and the parts it runs after Init (InitAccess, ...), in
// order.
struct CoreWiring {
  std::string controller_id;  // empty: the signer's own
  std::vector<std::string> urls;
  store::StoreOptions store;
  std::vector<void (*)(Core&)> parts;
};

// Opens c.DB on url, points c at signer, then Init and w.parts.
void OpenCore(Core& c, const std::string& url, signer::Client signer, const CoreWiring& w);

// A RealSigner and a Core on its database's control login calling it.
struct SignerCore : RealSigner {
  Core core;
};

// StartSigner, then OpenCore on the control login; the Core's pool is
// closed at exit before the signer stops. One SignerCore per process.
void StartSignerCore(SignerCore& s, CoreWiring w = {});

}  // namespace korvel::core::bench
