// Feeds outside bytes to the ACME client's readers of the CA's answers: a
// refused answer's problem document and the directory. The first two bytes
// give the answer's status, the rest is its body. A problem document gives
// the typed error "acme: <type>: <detail>" whose Problem reads back the
// same from its own encoding; any other body gives the plain HTTP error; a
// directory that decodes decodes again from its own encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/client.h"
#include "base/json.h"
#include "harness.h"

KORVEL_FUZZ_TARGET(acme) {
  using namespace korvel;
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  net::Response resp{.status = status, .body = body};

  Error e = acme::problemError(resp);
  if (const acme::Problem* p = As<acme::Problem>(e)) {
    if (p->type.empty() || p->status == 0 || e.text() != "acme: " + p->type + ": " + p->detail)
      __builtin_trap();
    Error again = acme::problemError({.status = status, .body = json::Marshal(*p)});
    const acme::Problem* q = As<acme::Problem>(again);
    if (!q || q->type != p->type || q->detail != p->detail || q->status != p->status ||
        again.text() != e.text())
      __builtin_trap();
    fuzz::Reached("acme problem round trip");
  } else if (!e.text().starts_with("acme: HTTP " + std::to_string(status) + ": ")) {
    __builtin_trap();
  }

  acme::Directory d;
  if (json::Unmarshal(body, &d) && !d.newNonce.empty()) {
    const std::string once = json::Marshal(d);
    acme::Directory back;
    if (!json::Unmarshal(once, &back) || json::Marshal(back) != once) __builtin_trap();
    fuzz::Reached("acme directory round trip");
  }
  return 0;
}
