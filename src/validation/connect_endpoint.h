#pragma once
// The game server endpoint rules and the launch arguments on fixed inputs, and the ip.txt fetch
// against loopback servers started for each scenario. Touches no file and no real server.

#include <string>
#include <string_view>

#include "base/error.h"
#include "validation/validation_engine.h"

namespace sorn::validation {

// Every scenario in order; the first that fails ends the group with its message. Each test
// server is stopped as soon as its fetch returns, before the result is looked at.
Result<void> validateLauncherConnectEndpointFlow(const ValidationEngine& engine = {});

}  // namespace sorn::validation
