// The command line of sorn-release.

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <set>

#include "release/commands.h"

namespace sorn::releasetool {

namespace {

struct Command {
  std::set<std::string> required;
  std::set<std::string> optional;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> kCommands = {
      {"keygen", {{"out"}, {}}},
      {"publish", {{"client", "key", "version", "out"}, {"channel"}}},
      {"publish-launcher", {{"launcher", "updater", "version", "key", "out"}, {}}},
      {"verify", {{"release", "public-key-hex"}, {}}},
  };
  return kCommands;
}

// "--name value" or "--name=value", each at most once.
Result<std::map<std::string, std::string>> parseFlags(const std::string& command,
                                                      const std::vector<std::string>& args) {
  const Command& draft = commands().at(command);
  std::map<std::string, std::string> flags;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--"))
      return fail(fmt::format("unexpected argument \"{}\"", a));
    std::string name = a.substr(2), value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(fmt::format("--{} needs a value", name));
    }
    if (!draft.required.contains(name) && !draft.optional.contains(name))
      return fail(fmt::format("{} has no option --{}", command, name));
    if (!flags.emplace(name, value).second)
      return fail(fmt::format("--{} given twice", name));
  }
  for (const std::string& name : draft.required)
    if (!flags.contains(name))
      return fail(fmt::format("{} needs --{}", command, name));
  return flags;
}

}  // namespace

std::string helpText() {
  return R"(sorn-release: publishes game releases for the Sorn MMO launcher.

Usage:
  sorn-release keygen --out FILE
      Makes a new Ed25519 key pair. The private key is written to FILE, readable by its
      owner only (0600); an existing FILE is never replaced. Prints the public key in
      hexadecimal (the "publicKeyHex" of launcher-build.json) and its key identifier.

  sorn-release publish --client DIR --key FILE --version V [--channel C] --out RELEASE
      Turns the client folder DIR into a signed release in RELEASE:
        RELEASE/manifest.json                 the signed manifest (indented)
        RELEASE/files/payloads/<sha256>.zst   zstd payloads (strongest level, 8 MiB window,
                                              content checksum)
        RELEASE/files/payloads/<sha256>.raw   files published as they are, when compression
                                              does not make them strictly smaller
      Every file under DIR becomes a release file; files under DIR/defaults/ become default
      files, installed only where the player has none yet (defaults/kelv.ini, hotkey,
      resolution and regInfo.dat go to the top of the game folder). DIR must hold the game
      executable "game". Payloads already in RELEASE are reused, so releases can share one
      tree; the manifest is written last, so a release in place stays whole until then.
      Serve RELEASE as the release endpoint with any static file server, for example nginx
      with "root" (or "alias") pointing at it.

  sorn-release publish-launcher --launcher FILE --updater FILE --version V --key FILE
                               --out RELEASE
      Publishes a launcher (Sorn-MMO.exe, at most 256 MiB) and its updater
      (LauncherUpdater.exe, at most 64 MiB) as the self-update release in RELEASE:
        RELEASE/self-update/files/<sha256>/Sorn-MMO.exe
        RELEASE/self-update/files/<sha256>/LauncherUpdater.exe
        RELEASE/self-update/manifest.json     the signed manifest, written last
      V is the launcher's build version, YYYYMMDD-hhmmss. Launchers whose build version is
      newer than V keep themselves; every other launcher whose file differs updates itself.

  sorn-release verify --release RELEASE --public-key-hex KEY
      Decodes, validates and verifies RELEASE/manifest.json under KEY (64 hexadecimal
      digits), then checks every payload: size and SHA-256, and for zstd payloads the decoded
      size and SHA-256 under the launcher's 8 MiB window. When RELEASE holds a self-update
      release, its manifest and both files are checked too. Prints one line for each; exits 1
      with the first problem.

  sorn-release --help
      Shows this text.

Options take their value as "--name value" or "--name=value".

Private key file (JSON, keep it secret and backed up):
  {
    "algorithm": "ed25519",
    "privateKeyHex": "<64 hex digits: the RFC 8032 private key>",
    "publicKeyHex": "<64 hex digits>",
    "keyID": "<16 hex digits: the first 8 bytes of SHA-256 of the public key>"
  }

Exit status: 0 success, 1 a failed command, 2 wrong usage.
)";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << helpText();
    return 2;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    out << helpText();
    return 0;
  }
  if (!commands().contains(command)) {
    err << "sorn-release: unknown command \"" << command << "\" (see sorn-release --help)\n";
    return 2;
  }
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") {
      out << helpText();
      return 0;
    }
  Result<std::map<std::string, std::string>> flags = parseFlags(command, args);
  if (!flags) {
    err << "sorn-release " << command << ": " << flags.error().text()
        << " (see sorn-release --help)\n";
    return 2;
  }
  std::map<std::string, std::string>& f = *flags;
  Result<std::string> result;
  if (command == "keygen") {
    result = keygen(f["out"]);
  } else if (command == "publish-launcher") {
    result = publishLauncher({f["launcher"], f["updater"], f["version"], f["key"], f["out"]});
  } else if (command == "publish") {
    result = publish({f["client"], f["key"], f["version"], f["channel"], f["out"]});
  } else {
    result = verify(f["release"], f["public-key-hex"]);
  }
  if (!result) {
    err << "sorn-release " << command << ": " << result.error().text() << "\n";
    return 1;
  }
  out << *result;
  return 0;
}

}  // namespace sorn::releasetool
