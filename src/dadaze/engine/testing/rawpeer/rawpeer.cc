// A bare UDP peer for the engine's fault tests, in a namespace of its own:
// `korvel_dadaze_engine_rawpeer IPV4 PORT` binds that address, prints
// "ready", and answers one command per line on standard input:
//   capture MS     waits up to MS milliseconds for a first handshake
//                  message sent to it and keeps it: "captured N" (its
//                  length) or "captured none"
//   replay HOST:PORT N  sends the kept message N times: "replayed N"
//   flood HOST:PORT N FILE  sends N first messages, each with a fresh
//                  ephemeral key, taking the certificates of FILE (one hex
//                  strict encoding a line) in turn; it holds none of their
//                  keys: "flooded N"
//   answers MS     counts the second handshake messages that arrive until
//                  none came for MS milliseconds: "answers N"
// End of input ends it.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/key.h"
#include "dadaze/engine/addr.h"
#include "dadaze/engine/testing/wire_peer.h"
#include "dadaze/engine/wire.h"

namespace {

using namespace korvel;
using namespace korvel::dadaze::engine;

void Say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korvel_dadaze_engine_rawpeer IPV4 PORT\n";
    return 2;
  }
  Result<std::unique_ptr<testing::WirePeer>> peer =
      testing::WirePeer::Open(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
  if (!peer) {
    std::cerr << peer.error().text() << "\n";
    return 1;
  }
  Say("ready");
  Bytes kept;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    if (cmd == "capture") {
      kept.clear();
      for (;;) {
        Result<Bytes> dg = (*peer)->Recv(std::stoi(arg));
        if (!dg) break;
        if (dg->size() > 1 && (*dg)[1] == wire::kHandshake1) {
          kept = std::move(*dg);
          break;
        }
      }
      Say("captured " + (kept.empty() ? std::string("none") : std::to_string(kept.size())));
    } else if (cmd == "answers") {
      int n = 0;
      while (Result<Bytes> dg = (*peer)->Recv(std::stoi(arg)))
        if (dg->size() > 1 && (*dg)[1] == wire::kHandshake2) ++n;
      Say("answers " + std::to_string(n));
    } else if (cmd == "replay" || cmd == "flood") {
      Result<AddrPort> to = AddrPort::Parse(arg);
      int n = 0;
      in >> n;
      std::vector<Bytes> certs;
      if (cmd == "flood") {
        std::string file, hex;
        in >> file;
        std::ifstream f(file);
        while (std::getline(f, hex))
          if (std::optional<Bytes> c = HexDecode(hex)) certs.push_back(std::move(*c));
      }
      if (!to || (cmd == "replay" && kept.empty()) || (cmd == "flood" && certs.empty())) {
        Say("error " + line);
        continue;
      }
      int sent = 0;
      for (int i = 0; i < n; ++i) {
        Bytes dg = kept;
        if (cmd == "flood") {
          Result<crypto::PrivateKey> eph = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
          if (!eph) break;
          dg = wire::BuildMsg1(static_cast<uint32_t>(i + 1), eph->Public().Raw(),
                               certs[static_cast<size_t>(i) % certs.size()]);
        }
        if ((*peer)->Send(*to, dg)) ++sent;
      }
      Say((cmd == "flood" ? "flooded " : "replayed ") + std::to_string(sent));
    } else {
      Say("error " + line);
    }
  }
  return 0;
}
