#include "dadaze/engine/wfp/wfp.h"

#include <fmt/format.h>

namespace korvel::dadaze::engine::wfp {
namespace wfp_cc {

struct Opened {
  std::unique_ptr<Session> session;
  Guid sublayer;
};

Result<Opened> NewSession(Api& api) {
  uint64_t handle = 0;
  if (uint32_t rc = api.FwpmEngineOpen0(kRpcAuthnWinNT, DynamicSession(), &handle); rc != 0)
    return Fail(fmt::format("FwpmEngineOpen0: 0x{:x}", rc));
  auto s = std::make_unique<Session>(api, handle);
  Guid key;
  if (int32_t hr = api.CoCreateGuid(&key); hr < 0)
    return Fail(
        Error::Prefix("GenerateGUID for sublayer",
                      Error::New(fmt::format("HRESULT 0x{:08x}", static_cast<uint32_t>(hr)))));
  if (uint32_t rc = api.FwpmSubLayerAdd0(handle, Sublayer(key)); rc != 0)
    return Fail(fmt::format("FwpmSubLayerAdd0: 0x{:x}", rc));
  return Opened{std::move(s), key};
}

template <class MakeFilter>
Result<std::unique_ptr<Session>> Permit(Api& api, MakeFilter make) {
  Opened o = KORVEL_TRY(NewSession(api));
  for (const auto& [layer, what] : {std::pair{kLayerRecvAcceptV4, "add v4 filter"},
                                    std::pair{kLayerRecvAcceptV6, "add v6 filter"}})
    if (uint32_t rc = api.FwpmFilterAdd0(o.session->handle(), make(o.sublayer, layer)); rc != 0)
      return Fail(Error::Prefix(what, Error::New(fmt::format("FwpmFilterAdd0: 0x{:x}", rc))));
  return std::move(o.session);
}

}  // namespace wfp_cc

void Session::Close() {
  if (handle_ == 0) return;
  (void)api_->FwpmEngineClose0(handle_);
  handle_ = 0;
}

SessionRecord DynamicSession() { return SessionRecord{.flags = kSessionFlagDynamic}; }

SublayerRecord Sublayer(const Guid& key) {
  return SublayerRecord{
      .subLayerKey = key,
      .displayData = {.name = std::string(kProduct) + " WDF bypass sublayer",
                      .description = "Permit filters bypassing Windows Defender Firewall"},
      .flags = 0,
      .weight = kSublayerWeight};
}

FilterRecord InterfaceFilter(const Guid& sublayer, const Guid& layer, uint64_t luid) {
  return FilterRecord{
      .displayData = {.name = std::string(kProduct) + " allow interface inbound",
                      .description = std::string("Permits inbound traffic on the ") + kProduct +
                                     " overlay interface"},
      .flags = kFilterFlagClearActionRight,
      .layerKey = layer,
      .subLayerKey = sublayer,
      .weight = {ValueType::kUint8, kFilterWeight},
      .conditions = {{kConditionLocalInterface, kMatchEqual, {ValueType::kUint64, luid}}},
      .actionType = kActionPermit};
}

FilterRecord UDPPortFilter(const Guid& sublayer, const Guid& layer, uint16_t port) {
  return FilterRecord{
      .displayData = {.name = std::string(kProduct) + " allow UDP port inbound",
                      .description =
                          std::string("Permits inbound UDP to the ") + kProduct + " listener port"},
      .flags = kFilterFlagClearActionRight,
      .layerKey = layer,
      .subLayerKey = sublayer,
      .weight = {ValueType::kUint8, kFilterWeight},
      .conditions = {{kConditionProtocol, kMatchEqual, {ValueType::kUint8, 17}},
                     {kConditionLocalPort, kMatchEqual, {ValueType::kUint16, port}}},
      .actionType = kActionPermit};
}

Result<std::unique_ptr<Session>> PermitInterface(Api& api, uint64_t luid) {
  return wfp_cc::Permit(api, [luid](const Guid& sub, const Guid& layer) {
    return InterfaceFilter(sub, layer, luid);
  });
}

Result<std::unique_ptr<Session>> PermitUDPPort(Api& api, uint16_t port) {
  return wfp_cc::Permit(
      api, [port](const Guid& sub, const Guid& layer) { return UDPPortFilter(sub, layer, port); });
}

}  // namespace korvel::dadaze::engine::wfp
