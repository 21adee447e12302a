// The prober's engine: the overlay engine of this build, in process.
#include "dadaze/engine/engine.h"

#include <memory>

#include "dadaze/engine/config.h"
#include "edge/probe/probe.h"

namespace korvel::edge::probe {

namespace {

namespace eng = dadaze::engine;

// Wraps the engine's Control in the Engine interface that Run drives. The control is declared
// after the config, so it is destroyed first, while the config pointer is still held.
class overlay final : public Engine {
 public:
  overlay(std::shared_ptr<eng::Config> cfg, std::unique_ptr<eng::Control> c)
      : cfg_(std::move(cfg)), c_(std::move(c)) {}
  Status Start() override { return c_->Start(); }
  void Stop() override { c_->Stop(); }
  bool Established(IPAddr vpn) override { return c_->HostFor(vpn).has_value(); }
  void StartHandshake(IPAddr vpn) override { c_->StartHandshake(vpn); }
  // The interface returns nothing here, so the outcome is dropped.
  void CloseTunnel(IPAddr vpn) override { (void)c_->CloseTunnel(vpn); }

 private:
  std::shared_ptr<eng::Config> cfg_;
  std::unique_ptr<eng::Control> c_;
};

}  // namespace

korvel::Result<std::unique_ptr<Engine>> OverlayEngine(std::string_view yaml, std::string_view build,
                                                      const dadaze::engine::Logger& logger,
                                                      dadaze::engine::DeviceFactory factory) {
  korvel::Result<std::shared_ptr<eng::Config>> cfg = eng::LoadConfig(yaml, logger);
  // The prefix tells a configuration error from a creation error below, because Run passes both on
  // as they come.
  if (!cfg) return Fail(Error::Prefix("probe config", cfg.error()));
  korvel::Result<std::unique_ptr<eng::Control>> c =
      eng::Create(*cfg, false, build, logger, std::move(factory));
  if (!c) return Fail(Error::Prefix("probe", c.error()));
  // Create was given the config as an lvalue, so this pointer still holds it and can move into the
  // wrapper.
  return std::unique_ptr<Engine>(std::make_unique<overlay>(std::move(*cfg), std::move(*c)));
}

}  // namespace korvel::edge::probe
