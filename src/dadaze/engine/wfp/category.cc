#include "dadaze/engine/wfp/category.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"

namespace korvel::dadaze::engine::wfp {
namespace category_cc {

constexpr int kAttempts = 30;
constexpr auto kGap = std::chrono::milliseconds(500);

Error MethodError(std::string_view method, int32_t hr) {
  return Error::New(fmt::format("{}: {}", method, HResultText(hr)));
}

// The clean-up of COM's initialisation, or why it failed.
Result<bool> CoInit(Com& com) {
  const int32_t hr = com.CoInitializeEx(kCoinitMultithreaded);
  if (hr == kSOk || hr == kSFalse) return true;
  // Initialised in another mode on this thread: usable, and not ours to end.
  if (hr == kRpcEChangedMode) return false;
  return Fail(Error::Prefix("CoInitializeEx", Error::New(HResultText(hr))));
}

Status WithManager(NetworkListManager& nlm, NetworkCategory c, const Guid& adapter) {
  EnumNetworkConnections* en = nullptr;
  if (int32_t hr = nlm.GetNetworkConnections(&en); hr < 0)
    return Fail(MethodError("INetworkListManager.GetNetworkConnections", hr));
  Status out = [&]() -> Status {
    NetworkConnection* taken = nullptr;
    for (;;) {
      NetworkConnection* conn = nullptr;
      uint32_t fetched = 0;
      if (int32_t hr = en->Next(1, &conn, &fetched); hr < 0)
        return Fail(MethodError("IEnumNetworkConnections.Next", hr));
      if (fetched == 0 || conn == nullptr) return Fail(kErrAdapterNotEnumerated);
      Guid id;
      if (conn->GetAdapterId(&id) >= 0 && id == adapter) {
        taken = conn;
        break;
      }
      conn->Release();
    }
    Network* net = nullptr;
    const int32_t got = taken->GetNetwork(&net);
    taken->Release();
    if (got < 0) return Fail(MethodError("INetworkConnection.GetNetwork", got));
    const int32_t set = net->SetCategory(c);
    net->Release();
    if (set < 0) return Fail(MethodError("INetwork.SetCategory", set));
    return Ok();
  }();
  en->Release();
  return out;
}

}  // namespace category_cc

std::string CategoryText(NetworkCategory c) {
  switch (c) {
    case NetworkCategory::kPublic:
      return "public";
    case NetworkCategory::kPrivate:
      return "private";
    case NetworkCategory::kDomainAuthenticated:
      return "domain";
  }
  return fmt::format("unknown({})", static_cast<int32_t>(c));
}

Result<ParsedCategory> ParseNetworkCategory(std::string_view text) {
  std::string s(text);
  s.erase(0, s.find_first_not_of(" \t\r\n\v\f"));
  s.erase(s.find_last_not_of(" \t\r\n\v\f") + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "public") return ParsedCategory{NetworkCategory::kPublic, true};
  if (s == "private") return ParsedCategory{NetworkCategory::kPrivate, true};
  if (s == "domain" || s == "domainauthenticated")
    return ParsedCategory{NetworkCategory::kDomainAuthenticated, true};
  if (s == "unset" || s.empty()) return ParsedCategory{NetworkCategory::kPrivate, false};
  return Fail(fmt::format(
      "unknown tun.network_category {} (expected public, private, domain, or unset)", Quote(text)));
}

std::string HResultText(int32_t hr) {
  return fmt::format("HRESULT 0x{:08x}", static_cast<uint32_t>(hr));
}

Status SetNetworkCategory(Com& com, NetworkCategory c, const Guid& adapter) {
  const bool uninit = KORVEL_TRY(category_cc::CoInit(com));
  NetworkListManager* nlm = nullptr;
  Status out = Ok();
  if (int32_t hr =
          com.CoCreateInstance(kClsidNetworkListManager, kClsctxAll, kIidNetworkListManager, &nlm);
      hr < 0) {
    out = Fail(fmt::format("CoCreateInstance(NetworkListManager): {}", HResultText(hr)));
  } else {
    out = category_cc::WithManager(*nlm, c, adapter);
    nlm->Release();
  }
  if (uninit) com.CoUninitialize();
  return out;
}

void ApplyNetworkCategory(const Logger& log, NetworkCategory c, const Guid& adapter, Com& com,
                          const Sleeper& sleep) {
  const std::string name = CategoryText(c);
  for (int i = 0; i < category_cc::kAttempts; ++i) {
    Status st = SetNetworkCategory(com, c, adapter);
    if (st) {
      log.Info("Set Windows network category", {{"category", name}});
      return;
    }
    if (!Is(st.error(), kErrAdapterNotEnumerated)) {
      log.Warn("Failed to set Windows network category",
               {{"error", st.error().text()}, {"category", name}});
      return;
    }
    // The task has no context of its own: its waits never end early.
    (void)sleep(Context::Background(), category_cc::kGap);
  }
  log.Warn("Gave up waiting for adapter to appear in NLM enumeration; network category not set",
           {{"category", name}, {"waited", "15s"}});
}

}  // namespace korvel::dadaze::engine::wfp
