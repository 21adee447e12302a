/*
 * Brings up one engine per test node and gives tests the means to link nodes and wait for effects.
 * StartNode signs a host, builds and loads its configuration, then creates and starts the engine.
 * MapTo writes a node's address and port into a peer's configuration, so the mapped node has to be
 * running first.
 */
#include "dadaze/engine/test_pair.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvel::dadaze::engine::testing {

std::string MapTo(const TestNode& n) {
  return "static_host_map:\n  '" + n.vpn.String() + "': ['127.0.0.1:" + std::to_string(n.port) +
         "']\n";
}

std::unique_ptr<TestNode> StartNode(const std::string& ca_pems, const TestCA& ca,
                                    const HostSpec& spec, const std::string& extra, bool device,
                                    const std::string& pki_extra, Logger logger,
                                    std::shared_ptr<MemoryPipe> pipe) {
  auto n = std::make_unique<TestNode>();
  n->host = MakeHost(ca, spec);
  n->vpn = n->host.cert.Networks()[0].Addr();
  n->pipe = pipe ? std::move(pipe) : std::make_shared<MemoryPipe>();
  const std::string text =
      HostConfig(ca_pems, n->host, extra, "host: 127.0.0.1\n  port: 0", pki_extra);
  Result<std::shared_ptr<Config>> c = LoadConfig(text, Logger(Level::kWarn));
  EXPECT_TRUE(c) << c.error().text() << "\n" << text;
  if (!c) return nullptr;
  n->config = *c;
  Result<std::unique_ptr<Control>> ctl = Create(n->config, false, "korvel-test", std::move(logger),
                                                device ? MemoryFactory(n->pipe) : nullptr);
  EXPECT_TRUE(ctl) << ctl.error().text();
  if (!ctl) return nullptr;
  n->ctl = std::move(*ctl);
  // A failed Start fails the test but still returns the node; null comes only from a configuration
  // or an engine that couldn't be made.
  Status st = n->ctl->Start();
  EXPECT_TRUE(st) << st.error().text();
  // The configuration asks for port 0, so the real port is read after Start.
  n->port = n->ctl->ListenPort();
  return n;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more check past the deadline: a change during the last sleep still counts, and a zero
  // limit still tests cond once.
  return cond();
}

int64_t MetricValue(std::string_view name) {
  std::optional<engine::MetricValue> m = LookupMetric(name);
  // -1 tells a name that isn't found from a metric standing at 0.
  return m ? m->value : -1;
}

}  // namespace korvel::dadaze::engine::testing
