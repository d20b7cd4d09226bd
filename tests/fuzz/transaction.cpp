// "transaction.json" as the recovery reads it at the next start after an interrupted commit,
// in a game folder that such a commit leaves: originals in the rollback folder, copies of both
// records, a staged file. Whatever the journal says, the recovery works only inside the game
// folder; a journal that cannot be read or is invalid changes nothing; a recovery that fails
// keeps its journal for the next attempt, and one that succeeds leaves no journal or scratch.

#include <filesystem>
#include <map>

#include "engine/journal.h"
#include "engine/metadata.h"
#include "engine/recovery.h"
#include "fuzz_target.h"

namespace sorn::fuzz {
namespace {

// Every file below `dir` with its content, and every folder.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    tree[rel] = entry.is_regular_file() ? readFile(entry.path().string()) : "<folder>";
  }
  return tree;
}

// The game folder as a commit cut short leaves it: "data/old.bin" moved aside and replaced by
// the new "data/new.bin", "data/staged.bin" still staged.
void writeInterruptedCommit(const std::string& root) {
  const release::launcherManifest& installed = fixedSignedManifest();
  engine::launcherStateFile state;
  state.Version = installed.Version;
  state.Endpoint = std::string(kEndpoint);
  state.ManifestSignature = installed.Signature.Value;
  state.ManagedFiles = {"game", "data/new.bin"};
  state.TransactionID = "00112233445566778899aabbccddeeff";
  for (const std::string& dir :
       {engine::launcherControlPath(root),
        engine::launcherControlPath(root,
                                    {engine::kRollbackName, engine::kRollbackMetadataName})}) {
    requireOk(engine::writeJSONFile(dir + "/" + std::string(engine::kLauncherStateName), state),
              "write a state");
    requireOk(
        engine::writeJSONFile(dir + "/" + std::string(engine::kInstalledManifestName), installed),
        "write an installed manifest");
  }
  writeFile(root + "/game", "game client");
  writeFile(root + "/data/new.bin", "new");
  writeFile(engine::launcherControlPath(root, {engine::kRollbackName, engine::kRollbackFilesName}) +
                "/data/old.bin",
            "original");
  writeFile(engine::launcherControlPath(root, {engine::kStagingName}) + "/data/staged.bin",
            "staged");
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  const std::string base = freshFolder("recovery");
  const std::string root = base + "/game";
  writeFile(base + "/outside/keep.txt", "outside");
  writeInterruptedCommit(root);
  const std::string journalPath = engine::launcherControlPath(root, {engine::kTransactionName});
  writeFile(journalPath, bytes);
  const auto before = snapshot(base);

  engine::launcherTransaction journal;
  const bool usable = engine::readJSONFile(journalPath, journal).has_value() &&
                      engine::validLauncherTransaction(journal);
  auto recovered = engine::recoverLauncherTransaction(root);

  const auto after = snapshot(base);
  for (const auto& [path, content] : after)
    if (!path.starts_with("game"))
      require(before.contains(path) && before.at(path) == content,
              "the recovery changed " + path + " outside the game folder");
  require(after.contains("outside/keep.txt"),
          "the recovery removed a file outside the game folder");
  if (!usable) {
    require(!recovered, "an unusable journal was recovered");
    require(after == before, "an unusable journal changed the game folder");
    return;
  }
  if (!recovered) {
    require(after.contains("game/.launcher/transaction.json"),
            "a failed recovery lost its journal: " + recovered.error().text());
    return;
  }
  for (const char* scratch :
       {"game/.launcher/transaction.json", "game/.launcher/staging", "game/.launcher/rollback"})
    require(!after.contains(scratch), std::string("a finished recovery left ") + scratch);
}

}  // namespace sorn::fuzz
