// A stand-in for the device agent's "tech join-proof", for the join tests:
// a fixed Ed25519 machine key, a nonce derived from the org and console key
// (so the two calls agree without kept state), the console key's
// proof-of-possession checked, and answer lines of schema "korvel.tech.v1".
// KORVEL_FAKE_AGENT_MODE picks a failure; KORVEL_FAKE_AGENT_LOG names a
// file that gets one line of arguments per run.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "protocol/join.h"
#include "protocol/keys.h"

namespace {

using namespace korvel;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Line(const std::string& s) { std::fputs((s + "\n").c_str(), stdout); }

void Answer(const protocol::JoinProof& p) {
  Line(R"({"schema":"korvel.tech.v1","kind":"result","verb":"join-proof","ok":true,"join_proof":)" +
       json::Marshal(p) + "}");
}

// The message goes through AppendQuoted because a raw line break would split the answer, which has
// to stay on one output line.
void Refusal(const std::string& message) {
  std::string q;
  json::AppendQuoted(q, message);
  Line(
      R"({"schema":"korvel.tech.v1","kind":"result","verb":"join-proof","ok":false,"error":{"message":)" +
      q + "}}");
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    joined += (i > 1 ? " " : "") + std::string(argv[i]);
    std::string a = argv[i];
    // A flag takes the next argument as its value unless that one starts with "--" too; a flag
    // without a value is stored as empty, so contains() still finds it. The value is added to
    // joined here because ++i skips it in the loop.
    if (a.starts_with("--") && i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
      flags[a] = argv[++i], joined += " " + flags[a];
    else if (a.starts_with("--"))
      flags[a] = "";
  }
  if (std::string log = Env("KORVEL_FAKE_AGENT_LOG"); !log.empty())
    std::ofstream(log, std::ios::app) << joined << "\n";
  // Runs with other verbs are already logged by now and then exit 2.
  if (argc < 3 || std::string(argv[1]) != "tech" || std::string(argv[2]) != "join-proof") return 2;

  const std::string mode = Env("KORVEL_FAKE_AGENT_MODE");
  std::array<uint8_t, 32> seed{};
  seed.fill(0x41);
  protocol::Ed25519Signer key(protocol::Ed25519KeyFromSeed(seed));
  const protocol::PublicKey pub = key.Public();
  // A flag that wasn't given reads as an empty string here, not as an error.
  const std::string org = flags["--org"], kid = flags["--kid"];
  const std::string nonce_s =
      B64UrlEncode(Sha256("fake-agent-nonce|" + org + "|" + kid)).substr(0, 22);

  // A reader has to pass over this log line and the non-JSON one after it to reach the answer.
  Line(R"({"schema":"korvel.tech.v1","kind":"log","msg":"join-proof starting"})");
  Line("not json at all");
  // Only a delay: a caller that waits the 30 s out gets the regular answer.
  if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(30));
  // Exit status 0 with no result line, so a caller can't take the status alone for an answer.
  if (mode == "noline") return 0;
  if (mode == "fail") {
    Refusal("the agent\nbroke:\r\n" + std::string(300, 'x'));
    return 1;
  }

  // The presence of --pop tells the two calls apart: the first returns nonce_s and the computer's
  // name, the second a signature and claims.
  const bool finish = flags.contains("--pop");
  protocol::JoinProof p{.kid = pub.Kid(), .alg = pub.Alg, .pub = B64UrlEncode(pub.Raw)};
  if (!finish) {
    p.nonce_s = nonce_s;
    p.computer = "LAB-PC";
    p.home_sso = mode == "home-sso";
    // Two failed results precede the real answer, one for this verb and one for another. A reader
    // that stopped at the first result would report a refusal.
    if (mode == "many") {
      Refusal("an earlier answer");
      Line(R"({"schema":"korvel.tech.v1","kind":"result","verb":"other","ok":false})");
    }
    Answer(p);
    return 0;
  }
  if (flags["--nonce-s"] != nonce_s) {
    Refusal("nonce_s isn't the one issued");
    return 1;
  }
  std::optional<Bytes> device = B64UrlDecode(flags["--pub"]);
  std::optional<Bytes> pop = B64UrlDecode(flags["--pop"]);
  protocol::PublicKey dev{flags["--alg"], device.value_or(Bytes{})};
  // The proof covers nonce_s and kid, and nonce_s itself depends on the org, so a proof made for
  // another org or key doesn't verify.
  const std::string pop_msg = LengthPrefixed("korvel/1/join-pop").Add(nonce_s).Add(kid).bytes();
  // The two decode checks come first because *pop may only be read when decoding succeeded;
  // value_or above merely lets dev be built before them.
  if (!device || !pop || dev.Kid() != kid || !dev.VerifySig(AsBytes(pop_msg), *pop)) {
    Refusal("the console key's proof doesn't verify");
    return 1;
  }
  std::string stmt = protocol::JoinProofStatement(org, dev.Alg, dev.Raw, flags["--nonce"]);
  Bytes sig = *key.Sign(AsBytes(stmt));
  // One flipped bit leaves length and encoding intact, so only verifying the signature reveals it.
  if (mode == "badsig") sig[0] ^= 1;
  p.sig = B64UrlEncode(sig);
  // Changed after signing: pub and sig still match each other, but kid no longer belongs to pub.
  if (mode == "wrongkid") p.kid = "k0000000000000000000000000";
  // Claims aren't among the inputs of JoinProofStatement, so the variants below leave the
  // signature as it is.
  p.claims = json::RawJson{R"({"tpm":"same"})"};
  if (mode == "claims-unavailable")
    p.claims = json::RawJson{R"({"unavailable":"no TPM\non this\tcomputer"})"};
  if (mode == "claims-array") p.claims = json::RawJson{R"(["same"])"};
  Answer(p);
  return 0;
}
