// Permit filters of the Windows Filtering Platform that let the engine's
// traffic past Windows Defender Firewall: one pair (IPv4 and IPv6 receive
// layers) for the overlay adapter and one for the UDP listen port, each in
// a dynamic session with a sublayer of its own at the highest weight, so
// Windows removes them when the session's handle closes or the process
// ends. The four WFP calls and CoCreateGuid are reached through Api (the
// Windows build's fwpuclnt.dll and ole32.dll; a test's fake here). A
// Session belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dadaze/engine/wfp/guid.h"

namespace korvel::dadaze::engine::wfp {

// The product name the display names carry.
inline constexpr const char* kProduct = "korvel";

inline constexpr uint32_t kSessionFlagDynamic = 1;          // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr uint32_t kRpcAuthnWinNT = 10;              // RPC_C_AUTHN_WINNT
inline constexpr uint32_t kFilterFlagClearActionRight = 8;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
inline constexpr uint32_t kActionPermit = 0x1002;           // FWP_ACTION_PERMIT
inline constexpr uint32_t kMatchEqual = 0;                  // FWP_MATCH_EQUAL
inline constexpr uint16_t kSublayerWeight = 0xFFFF;
inline constexpr uint8_t kFilterWeight = 15;
inline const Guid kLayerRecvAcceptV4 = Guid::Parse("{e1cd9fe7-f4b5-4273-96c0-592e487b8650}");
inline const Guid kLayerRecvAcceptV6 = Guid::Parse("{a3b42c97-9f04-4672-b87e-cee9c483257f}");
inline const Guid kConditionLocalInterface = Guid::Parse("{4cd62a49-59c3-4969-b7f3-bda5d32890a4}");
inline const Guid kConditionProtocol = Guid::Parse("{3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}");
inline const Guid kConditionLocalPort = Guid::Parse("{0c1ba1af-5765-453f-af22-a8f791ac775b}");

// FWP_VALUE0's types as the filters use them.
enum class ValueType : uint32_t { kEmpty = 0, kUint8 = 1, kUint16 = 2, kUint64 = 4 };
struct Value {
  ValueType type = ValueType::kEmpty;
  uint64_t v = 0;
  auto operator<=>(const Value&) const = default;
};

struct DisplayData {
  std::string name, description;
  auto operator<=>(const DisplayData&) const = default;
};

// FWPM_SESSION0: flags only; the key, display data, wait time, process,
// SID, user name and kernel mode stay zero or null.
struct SessionRecord {
  uint32_t flags = 0;
  auto operator<=>(const SessionRecord&) const = default;
};

// FWPM_SUBLAYER0, with no provider key or data.
struct SublayerRecord {
  Guid subLayerKey;
  DisplayData displayData;
  uint32_t flags = 0;
  uint16_t weight = 0;
  auto operator<=>(const SublayerRecord&) const = default;
};

// FWPM_FILTER_CONDITION0.
struct FilterCondition {
  Guid fieldKey;
  uint32_t matchType = kMatchEqual;
  Value conditionValue;
  auto operator<=>(const FilterCondition&) const = default;
};

// FWPM_FILTER0: the key zero (WFP assigns one), no provider, the action's
// type only; the provider context, reserved, filter id and effective
// weight stay zero.
struct FilterRecord {
  Guid filterKey;
  DisplayData displayData;
  uint32_t flags = 0;
  Guid layerKey;
  Guid subLayerKey;
  Value weight;
  std::vector<FilterCondition> conditions;
  uint32_t actionType = 0;
  auto operator<=>(const FilterRecord&) const = default;
};

// The Windows calls. Each WFP call returns 0 on success, else its failure
// code. Arguments the engine passes as null (the server name, the
// authentication identity, the security descriptors, the filter id wanted)
// are not part of the interface.
class Api {
 public:
  virtual ~Api() = default;
  virtual uint32_t FwpmEngineOpen0(uint32_t authn_service, const SessionRecord& session,
                                   uint64_t* handle) = 0;
  virtual uint32_t FwpmSubLayerAdd0(uint64_t handle, const SublayerRecord& sublayer) = 0;
  virtual uint32_t FwpmFilterAdd0(uint64_t handle, const FilterRecord& filter) = 0;
  virtual uint32_t FwpmEngineClose0(uint64_t handle) = 0;
  // An HRESULT: negative on failure.
  virtual int32_t CoCreateGuid(Guid* out) = 0;
};

// One open WFP engine handle with its sublayer and filters.
class Session {
 public:
  Session(Api& api, uint64_t handle) : api_(&api), handle_(handle) {}
  ~Session() { Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the handle (FwpmEngineClose0) and sets it to 0; nothing when
  // it is already closed.
  void Close();
  uint64_t handle() const { return handle_; }

 private:
  Api* api_;
  uint64_t handle_;
};

// The interface filter on both layers, for an adapter's LUID. Errors:
// "FwpmEngineOpen0: 0x%x", "GenerateGUID for sublayer: %w",
// "FwpmSubLayerAdd0: 0x%x", "add v4 filter: %w" or "add v6 filter: %w"
// around "FwpmFilterAdd0: 0x%x"; the handle is closed on each.
Result<std::unique_ptr<Session>> PermitInterface(Api& api, uint64_t luid);
// The UDP port filter on both layers, for a bound port.
Result<std::unique_ptr<Session>> PermitUDPPort(Api& api, uint16_t port);

// The records, as the two functions fill them in.
SessionRecord DynamicSession();
SublayerRecord Sublayer(const Guid& key);
FilterRecord InterfaceFilter(const Guid& sublayer, const Guid& layer, uint64_t luid);
FilterRecord UDPPortFilter(const Guid& sublayer, const Guid& layer, uint16_t port);

}  // namespace korvel::dadaze::engine::wfp
