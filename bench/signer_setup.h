// What the signer benchmarks share: one swtpm for the run, a KEK sealed to
// it under a PCR map of PCR 7, and the envelope backend over given key
// records, escrowing to a directory. Set up once per benchmark process;
// a failure ends the process with its text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/key.h"
#include "signer/envelope/envelope.h"
#include "signer/escrow/file_escrow.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/testing/pcr.h"

namespace korvel::signer::bench {

[[noreturn]] inline void Die(std::string_view what, const Error& e) {
  fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.text().c_str());
  std::exit(1);
}

struct Custody {
  std::unique_ptr<testing::SwTPM> tpm;
  std::string dir;
  std::shared_ptr<Envelope> env;
};

// A fresh swtpm, state directory, KEK and envelope backend over records.
// The caller keeps the value for the whole run (it owns the swtpm).
inline Custody MakeCustody(std::string_view prefix, std::shared_ptr<KeyRecords> records) {
  Custody c;
  auto tpm = testing::SwTPM::Start();
  if (!tpm) Die("swtpm", tpm.error());
  c.tpm = std::move(*tpm);
  c.dir = testing::MakeTempDir(prefix);
  const uint32_t pcrs[] = {7};
  if (Status w = testing::WritePCRMap(*c.tpm, c.dir + "/map.json", "bench", pcrs); !w)
    Die("PCR map", w.error());
  auto map = LoadPCRMap(c.dir + "/map.json");
  if (!map) Die("PCR map", map.error());
  auto kek = std::make_shared<TPMKEK>();
  kek->Open = c.tpm->Opener();
  kek->Map = *map;
  kek->Dir = c.dir + "/state";
  auto recovery = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  if (!recovery) Die("recovery key", recovery.error());
  Bytes pub = recovery->Public().Raw();
  if (Status init = kek->Init(pub); !init) Die("KEK", init.error());
  c.env = std::make_shared<Envelope>();
  c.env->KEK = kek;
  c.env->Records = std::move(records);
  c.env->Escrow = std::make_shared<FileEscrow>(c.dir + "/escrow");
  c.env->RecoveryPub = pub;
  return c;
}

}  // namespace korvel::signer::bench
