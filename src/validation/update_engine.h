#pragma once
// "--validate-update-engine": throw-away installations in temporary folders, driven through the
// real engine functions and a loopback content server, compared with fixed expectations. The
// first expectation that does not hold ends the run with its message.

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "validation/validation_engine.h"

namespace sorn::validation {

// The whole run; the content engine check prints its summary line to `out`.
Result<void> validateLauncherUpdateEngine(std::ostream& out, const ValidationEngine& engine = {});

// A client of the older layout moved into the game folder (twice, as after an interruption),
// the ready markers of both layouts, and the old layout's clean-up once its job is done.
Result<void> validateGameLayoutMigration(const ValidationEngine& engine = {});
// An update, a metadata-only release, a fast update and a repair over a launcher folder with
// its game folder.
Result<void> validateLauncherUpdateScenario(const ValidationEngine& engine = {});
// A commit interrupted before it finished must be undone from the journal alone.
Result<void> validateLauncherTransactionRecovery();

// An extensionless "game" in `gameRoot` must start the way the launch starts the client.
Result<void> validateProductionGameStart(const std::string& gameRoot);
// Without a console window or standard handles, the executable's path first in its arguments.
Result<platform::Process> startHiddenValidationProcess(const std::string& executable,
                                                       const std::string& workDir,
                                                       const std::vector<std::string>& args);

}  // namespace sorn::validation
