// What the keys verbs share: the command context and the operations every
// verb may call. Private to the keys command.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "ceremony/keys.h"
#include "protocol/keys.h"

namespace korvel::cmd::keys {

// The parsed flags of one run; every verb reads the ones it uses.
struct Flags {
  bool online = false;
  std::string out = ".";
  std::string kind;
  int64_t shares = 3, threshold = 2;
  bool print_shares = false;
  std::string printer = "/dev/usb/lp0";
  bool printer_given = false;
  std::string sheets_dir, date;
  int64_t root_shares = 0, recovery_shares = 0;
  std::string allocator_pub, kid, not_after;
  int64_t seq = 1, from_gseq = 0;
  int64_t new_root_shares = 0;
  std::string new_root_pub;
  int64_t from_delegation_seq = 0;
  std::string rollovers, root_pub, recovery_pub, request, object, to_signer_request;
  // sign-trust / verify-trust
  std::string release_pub, release_kid, canary_pub, canary_kid, expires_at, authenticode,
      min_counters, prev, sig;
  int64_t trust_version = 0, min_trust_version = 0;
  bool first = false;
  std::vector<std::string> args;  // the positional words
};

struct keysCmd {
  ceremony::Wiper* wiper = nullptr;
  std::string out;
  bool test = false;
  std::function<Result<ceremony::Console*>()> console;
  const Flags* flags = nullptr;
};

// A verb's answer: the record's JSON, or an error and whether it is a
// usage error (exit 1 for the checking verbs too).
struct Answer {
  std::string json;  // compact
  std::optional<Error> err;
  bool usage = false;
};
template <class T>
Answer Ok(const T& record) {
  return Answer{json::Marshal(record), std::nullopt, false};
}
inline Answer Refuse(Error e) { return Answer{"", std::move(e), false}; }
inline Answer Refuse(std::string text) { return Refuse(NewError(std::move(text))); }
inline Answer Usage(std::string text) { return Answer{"", NewError(std::move(text)), true}; }

Result<std::string> writeNew(const keysCmd& c, const std::string& name, std::string_view bytes);
std::string fileSHA(std::string_view bytes);
Result<ceremony::Rebuilt> enter(const keysCmd& c, ceremony::KeyKind kind, int64_t n);
std::vector<std::string> splitList(std::string_view v);
Result<std::vector<std::string>> readFiles(const std::vector<std::string>& paths);
bool exists(const std::string& path);
std::string join(const std::string& dir, const std::string& name);
// YYYY-MM-DD (a date flag meaning 00:00 UTC).
bool isDate(std::string_view s);
inline Error with(std::string text, const Error& cause) {
  return Error::Wrapped(std::move(text), cause);
}
inline std::string edKid(std::span<const uint8_t> pub) { return protocol::Kid("ed25519", pub); }
// The 64-byte Ed25519 private key (seed || public) of a rebuilt seed, held
// in the Wiper.
std::span<uint8_t> expandSeed(const keysCmd& c, std::span<const uint8_t> seed);

Answer runNew(const keysCmd& c);
Answer runSignDelegation(const keysCmd& c);
Answer runVerifyDelegation(const keysCmd& c);
Answer runSignRollover(const keysCmd& c);
Answer runVerifyRollover(const keysCmd& c);
Answer runTestRoot(const keysCmd& c);
Answer runTestRecovery(const keysCmd& c);
Answer runReseal(const keysCmd& c);
Answer runUnescrow(const keysCmd& c);
Answer runSignTrust(const keysCmd& c);
Answer runVerifyTrust(const keysCmd& c);

}  // namespace korvel::cmd::keys
