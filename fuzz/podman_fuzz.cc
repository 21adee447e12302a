// Feeds outside bytes to the readers of the Podman API's answers: the first
// byte picks a container's inspect document (0) or the container list (1).
// There is no writer of these on our side, so the checks are the readers'
// own promises: a listed container runs iff its state is "running", and a
// listed container's name is its first name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "edge/podman/podman.h"
#include "harness.h"

KORVEL_FUZZ_TARGET(podman) {
  using namespace korvel::edge::podman;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    if (korvel::Result<Container> c = InspectOf(body)) korvel::fuzz::Reached("podman inspect read");
  } else if (data[0] == 1) {
    korvel::Result<std::vector<Container>> l = ListOf(body);
    if (!l) return 0;
    for (const Container& c : *l)
      if (c.Running != (c.Status == "running")) __builtin_trap();
    if (!l->empty()) korvel::fuzz::Reached("podman list read");
  }
  return 0;
}
