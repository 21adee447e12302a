// Engines in one process for the tests: a node is one engine over a memory
// device (or none), listening on loopback, with its CA, host, pipe and
// configuration at hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dadaze/engine/engine.h"
#include "dadaze/engine/testing/fixture.h"
#include "dadaze/engine/testing/memory_device.h"
#include "dadaze/engine/testing/packets.h"

namespace korvel::dadaze::engine::testing {

struct TestNode {
  TestHost host;
  IPAddr vpn;
  std::shared_ptr<MemoryPipe> pipe;
  std::shared_ptr<Config> config;
  std::unique_ptr<Control> ctl;
  uint16_t port = 0;
};

// Every packet both ways to and from any peer.
inline constexpr const char* kOpenFirewall =
    "firewall:\n"
    "  outbound:\n    - port: any\n      proto: any\n      host: any\n"
    "  inbound:\n    - port: any\n      proto: any\n      host: any\n";
// Quick handshakes for loopback.
inline constexpr const char* kQuick = "handshakes:\n  try_interval: 20ms\n  retries: 10\n";
// How long a test waits for a packet that should arrive (a loaded machine
// may take a while to make the tunnel first; the wait ends when it comes),
// and for one that shouldn't (what decides a drop is its counter or log).
inline constexpr std::chrono::milliseconds kArrives{5000};
inline constexpr std::chrono::milliseconds kDropped{700};

// "static_host_map:" with vpn at 127.0.0.1:port.
std::string MapTo(const TestNode& n);

// A running node of spec under ca (ca_pems: the pool), configured with
// extra, over pipe (a new one when null); fails the test when it cannot
// start.
std::unique_ptr<TestNode> StartNode(const std::string& ca_pems, const TestCA& ca,
                                    const HostSpec& spec, const std::string& extra,
                                    bool device = true, const std::string& pki_extra = "",
                                    Logger logger = Logger(Level::kWarn),
                                    std::shared_ptr<MemoryPipe> pipe = nullptr);

// Waits up to limit for cond.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

int64_t MetricValue(std::string_view name);

}  // namespace korvel::dadaze::engine::testing
