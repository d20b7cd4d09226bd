// The body of "ip.txt" as the launch reads it: refused above 265 bytes, else parsed strictly.
// An endpoint it accepts must pass the check right before the client starts, and written back
// as one line it must read the same.

#include <string>

#include "fuzz_target.h"
#include "game/connect_endpoint.h"

namespace sorn::fuzz {

void fuzzInput(std::string_view bytes) {
  if (bytes.size() > game::kConnectEndpointLimit)
    return;  // refused before it is parsed
  auto target = game::parseLauncherConnectTarget(bytes);
  if (!target)
    return;
  require(target->Port != 0, "port 0 accepted");
  auto checked = game::validateLauncherConnectEndpoint(target->Host, target->Port, target->TLS);
  requireOk(checked, "an accepted ip.txt fails the check before the launch");
  require(
      checked->Host == target->Host && checked->Port == target->Port && checked->TLS == target->TLS,
      "the check before the launch changes the endpoint");

  const std::string line =
      target->Host + ":" + std::to_string(target->Port) + (target->TLS ? " wss" : " ws");
  auto again = game::parseLauncherConnectTarget(line);
  requireOk(again, "an accepted endpoint written back is refused");
  require(*again == *target, "an accepted endpoint written back reads differently");
}

}  // namespace sorn::fuzz
