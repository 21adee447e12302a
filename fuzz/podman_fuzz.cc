// Feeds outside bytes to the readers of the Podman API's answers: the first
// byte picks a container's inspect document (0), the container list (1), a
// network's document (2), an error answer (3) or a pull's progress stream
// (4); an error or pull answer's status is the next two bytes. The
// container readers have no writer on our side, so their checks are their
// own promises: a listed container runs iff its state is "running". A
// network that reads reads again the same from its encoding (the one the
// client sends to create it). An error answer names its status and a
// message without surrounding white space. A pull succeeds only under
// status 300, and a failed one names its reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "edge/podman/podman.h"
#include "harness.h"

KORVEL_FUZZ_TARGET(podman) {
  using namespace korvel::edge::podman;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int status = size >= 3 ? 100 + (data[1] << 8 | data[2]) % 500 : 0;
  const std::string rest = size >= 3 ? std::string(body.substr(2)) : std::string();
  if (data[0] == 0) {
    if (korvel::Result<Container> c = InspectOf(body)) korvel::fuzz::Reached("podman inspect read");
  } else if (data[0] == 1) {
    korvel::Result<std::vector<Container>> l = ListOf(body);
    if (!l) return 0;
    for (const Container& c : *l)
      if (c.Running != (c.Status == "running")) __builtin_trap();
    if (!l->empty()) korvel::fuzz::Reached("podman list read");
  } else if (data[0] == 2) {
    korvel::Result<Network> n = NetworkOf(body);
    if (!n) return 0;
    korvel::Result<Network> back = NetworkOf(korvel::json::Marshal(*n));
    if (!back || !(*back == *n)) __builtin_trap();
    korvel::fuzz::Reached("podman network round trip");
  } else if (data[0] == 3 && size >= 3) {
    korvel::Error e = ErrorOf(status, rest);
    const korvel::edge::podman::Error* pe = korvel::As<korvel::edge::podman::Error>(e);
    if (!pe || pe->Status != status || StatusOf(e) != status ||
        e.text() != "podman: " + std::to_string(status) + ": " + pe->Message)
      __builtin_trap();
    const std::string_view m = pe->Message;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (!m.empty() && (blank(m.front()) || blank(m.back()))) {
      // Only a JSON message may keep its own white space.
      korvel::Result<boost::json::value> v = korvel::json::Parse(rest);
      if (!v || !v->is_object()) __builtin_trap();
    }
    korvel::fuzz::Reached("podman error read");
  } else if (data[0] == 4 && size >= 3) {
    korvel::Status st = PullOutcome(status, rest, "quay.example/korvel/relay:1");
    if (st) {
      if (status >= 300) __builtin_trap();
      korvel::fuzz::Reached("podman pull read");
    } else if (!st.error().text().starts_with("podman: pull quay.example/korvel/relay:1: ")) {
      __builtin_trap();
    }
  }
  return 0;
}
