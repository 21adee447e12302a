/*
 * Brings up a software TPM, a database and a signer in that order, since each step builds on the
 * one before, then opens a Core whose client calls that signer. Any failure goes to Die, so a
 * function that returns has set up everything it was asked for. The exit handlers reach the
 * caller's objects through two file-level pointers, so those objects must still exist when the
 * process exits.
 */
#include "core_signer.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/context.h"

namespace korvel::core::bench {
namespace {

// For the exit handlers, which take no arguments.
RealSigner* g_signer = nullptr;
SignerCore* g_core = nullptr;

}  // namespace

void Die(std::string_view what, const Error& e) {
  fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.text().c_str());
  std::exit(1);
}

void StartSigner(RealSigner& s,
                 const std::function<void(signer::testing::SignerHarness&)>& configure) {
  if (store::testing::ServerUrl().empty()) Die("database", NewError("KORVEL_TEST_PG is not set"));
  auto tpm = korvel::tpm::testing::SwTPM::Start();
  if (!tpm) Die("swtpm", tpm.error());
  s.tpm = std::move(*tpm);
  auto d = store::testing::NewDatabase();
  if (!d) Die("database", d.error());
  s.db = *d;
  auto h = signer::testing::SignerHarness::Make(s.db.signer_url, *s.tpm);
  if (!h) Die("harness", h.error());
  s.signer = std::move(*h);
  // Has to come before init and Start, which both run with the harness as configure leaves it.
  if (configure) configure(*s.signer);
  if (auto init = s.signer->Run({"init"}); init.code != 0)
    Die("signer init", NewError(init.out + init.err));
  if (Status st = s.signer->Start(); !st) Die("signer start", st.error());
  g_signer = &s;
  std::atexit([] {
    // The signer goes first because it was made on this TPM.
    g_signer->signer.reset();
    g_signer->tpm.reset();
  });
}

void OpenCore(Core& c, const std::string& url, signer::Client signer, const CoreWiring& w) {
  const Context& ctx = Context::Background();
  auto st = store::Store::Open(ctx, url, w.store);
  if (!st) Die("store", st.error());
  c.DB = std::make_shared<store::Store>(std::move(*st));
  c.ControllerID = w.controller_id;
  c.URLs = w.urls;
  c.Signer = std::make_shared<const signer::Client>(std::move(signer));
  if (Status init = Init(c, ctx); !init) Die("Init", init.error());
  for (void (*part)(Core&) : w.parts) part(c);
}

void StartSignerCore(SignerCore& s, CoreWiring w) {
  StartSigner(s);
  // Filled in before OpenCore copies it into the Core; an id given by the caller is kept.
  if (w.controller_id.empty()) w.controller_id = s.signer->config.controller_id;
  OpenCore(s.core, s.db.control_url, s.signer->Control(), w);
  // Registered after the signer's handler, so it runs first.
  g_core = &s;
  std::atexit([] { g_core->core.DB->Close(); });
}

}  // namespace korvel::core::bench
