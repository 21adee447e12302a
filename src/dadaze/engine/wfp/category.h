// The Windows network category of the overlay adapter's network (public,
// private or domain authenticated), set through the Network List Manager's
// COM interfaces when the adapter comes up. The adapter shows up there a
// while after activation, so the step runs as a task of its own that tries
// 30 times, 500 ms apart. COM and the Network List Manager are reached
// through Com and the object interfaces below (the Windows build's ole32
// and netprofm; a test's fake here); their objects never leave the task's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sleeper.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/wfp/guid.h"

namespace korvel::dadaze::engine::wfp {

// The Network List Manager's numbers.
enum class NetworkCategory : int32_t { kPublic = 0, kPrivate = 1, kDomainAuthenticated = 2 };
// "public", "private", "domain", or "unknown(%d)".
std::string CategoryText(NetworkCategory c);

struct ParsedCategory {
  NetworkCategory category = NetworkCategory::kPrivate;
  bool set = true;  // false: leave the category alone
};
// tun.network_category, trimmed and in any case: "public", "private",
// "domain" or "domainauthenticated", "unset" or empty. Anything else:
// "unknown tun.network_category %q (expected public, private, domain, or
// unset)" with the value as written.
Result<ParsedCategory> ParseNetworkCategory(std::string_view text);

// "HRESULT 0x%08x".
std::string HResultText(int32_t hr);
inline constexpr int32_t kSOk = 0;
inline constexpr int32_t kSFalse = 1;
inline constexpr int32_t kRpcEChangedMode = static_cast<int32_t>(0x80010106u);
inline constexpr uint32_t kCoinitMultithreaded = 0;
inline constexpr uint32_t kClsctxAll = 0x17;
inline const Guid kClsidNetworkListManager = Guid::Parse("{DCB00C01-570F-4A9B-8D69-199FDBA5723B}");
inline const Guid kIidNetworkListManager = Guid::Parse("{DCB00000-570F-4A9B-8D69-199FDBA5723B}");

// The COM objects, each released by its user.
class Network {
 public:
  virtual int32_t SetCategory(NetworkCategory c) = 0;
  virtual void Release() = 0;

 protected:
  ~Network() = default;
};
class NetworkConnection {
 public:
  virtual int32_t GetAdapterId(Guid* out) = 0;
  virtual int32_t GetNetwork(Network** out) = 0;
  virtual void Release() = 0;

 protected:
  ~NetworkConnection() = default;
};
class EnumNetworkConnections {
 public:
  // One element at a time: *fetched is 0 when none is left.
  virtual int32_t Next(uint32_t count, NetworkConnection** out, uint32_t* fetched) = 0;
  virtual void Release() = 0;

 protected:
  ~EnumNetworkConnections() = default;
};
class NetworkListManager {
 public:
  virtual int32_t GetNetworkConnections(EnumNetworkConnections** out) = 0;
  virtual void Release() = 0;

 protected:
  ~NetworkListManager() = default;
};
// CoInitializeEx (no reserved argument), CoUninitialize, CoCreateInstance
// (no outer object) of the Network List Manager.
class Com {
 public:
  virtual ~Com() = default;
  virtual int32_t CoInitializeEx(uint32_t coinit) = 0;
  virtual void CoUninitialize() = 0;
  virtual int32_t CoCreateInstance(const Guid& clsid, uint32_t context, const Guid& iid,
                                   NetworkListManager** out) = 0;
};

// The error of an adapter the enumeration does not (yet) list.
inline const Error kErrAdapterNotEnumerated =
    NewError("adapter not present in network connections enumeration");

// One attempt: COM on this thread, the manager, the connection whose
// adapter id is the adapter's GUID, its network's category set; every
// object and COM released on the way out.
Status SetNetworkCategory(Com& com, NetworkCategory c, const Guid& adapter);

// The task: up to 30 attempts 500 ms apart while the adapter is not listed,
// each outcome logged ("Set Windows network category", "Failed to set
// Windows network category", "Gave up waiting for adapter to appear in NLM
// enumeration; network category not set"). sleep waits between attempts.
void ApplyNetworkCategory(const Logger& log, NetworkCategory c, const Guid& adapter, Com& com,
                          const Sleeper& sleep);

}  // namespace korvel::dadaze::engine::wfp
