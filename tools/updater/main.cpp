// LauncherUpdater.exe: applies the launcher update that the launcher staged in the game
// folder, the folder of this program. See updater/updater.h.

#include <string>
#include <vector>

#include "buildconfig/config.h"
#include "platform/files.h"
#include "platform/process.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words = sorn::platform::commandLineArguments(argc, argv);
  sorn::updater::Options options;
  if (auto self = sorn::platform::executablePath())
    options.gameRoot = sorn::platform::dirName(*self);
  if (auto key = sorn::buildconfig::PublicKey())
    options.publicKey = *key;
  else
    options.keyError = key.error();
  return sorn::updater::main(words, options);
}
