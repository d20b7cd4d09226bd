// The command line of sorn-release.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "release/commands.h"

namespace sorn::releasetool {

namespace {

using Flags = std::map<std::string, std::string>;

// One run of a command: its options, already checked against the command's table.
struct Invocation {
  Flags flags;
  std::ostream& err;
  ErrIsTerminal terminal;

  const std::string& text(const std::string& name) const {
    static const std::string none;
    auto it = flags.find(name);
    return it == flags.end() ? none : it->second;
  }
  long number(const std::string& name, long fallback) const {
    auto it = flags.find(name);
    return it == flags.end() ? fallback : std::stol(it->second);
  }
};

struct Command {
  std::set<std::string> required;
  std::set<std::string> optional;
  // Options that take a whole number, with the smallest and largest value allowed.
  std::map<std::string, std::pair<long, long>> numbers;
  std::function<Result<std::string>(const Invocation&)> run;
};

// Shows files, bytes and rate on one line that rewrites itself; ends the line when done.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err), start_(std::chrono::steady_clock::now()) {}
  ~ProgressLine() {
    if (shown_)
      err_ << "\n" << std::flush;
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void operator()(const PublishProgress& p) {
    constexpr double kMiB = 1024.0 * 1024.0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? double(p.bytesDone) / kMiB / seconds : 0;
    err_ << fmt::format("\rcompressing: {}/{} files, {:.1f}/{:.1f} MiB, {:.1f} MiB/s   ",
                        p.filesDone, p.files, double(p.bytesDone) / kMiB, double(p.bytes) / kMiB,
                        rate)
         << std::flush;
    shown_ = true;
  }

 private:
  std::ostream& err_;
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
};

Result<std::string> runPublish(const Invocation& in) {
  PublishOptions options{.client = in.text("client"),
                         .keyFile = in.text("key"),
                         .version = in.text("version"),
                         .channel = in.text("channel"),
                         .out = in.text("out"),
                         .level = static_cast<int>(in.number("level", kDefaultLevel)),
                         .jobs = static_cast<unsigned>(in.number("jobs", 0))};
  std::optional<ProgressLine> line;
  if (in.terminal == ErrIsTerminal::Yes) {
    line.emplace(in.err);
    options.progress = [&line](const PublishProgress& p) { (*line)(p); };
  }
  return publish(options);
}

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> kCommands = {
      {"keygen", {{"out"}, {}, {}, [](const Invocation& in) { return keygen(in.text("out")); }}},
      {"publish",
       {{"client", "key", "version", "out"},
        {"channel", "level", "jobs"},
        {{"level", {1, kMaxLevel}}, {"jobs", {1, 1024}}},
        runPublish}},
      {"publish-launcher",
       {{"launcher", "updater", "version", "key", "out"},
        {},
        {},
        [](const Invocation& in) {
          return publishLauncher({in.text("launcher"), in.text("updater"), in.text("version"),
                                  in.text("key"), in.text("out")});
        }}},
      {"verify",
       {{"release", "public-key-hex"},
        {},
        {},
        [](const Invocation& in) {
          return verify(in.text("release"), in.text("public-key-hex"));
        }}},
  };
  return kCommands;
}

bool wholeNumberIn(const std::string& text, std::pair<long, long> range) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  long value = std::stol(text);
  return value >= range.first && value <= range.second;
}

// "--name value" or "--name=value", each at most once.
Result<Flags> parseFlags(const std::string& command, const std::vector<std::string>& args) {
  const Command& draft = commands().at(command);
  Flags flags;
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
    if (auto range = draft.numbers.find(name);
        range != draft.numbers.end() && !wholeNumberIn(value, range->second))
      return fail(fmt::format("--{} must be a whole number from {} to {}", name,
                              range->second.first, range->second.second));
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
  std::string text = R"(sorn-release: publishes game releases for the Sorn MMO launcher.

Usage:
  sorn-release keygen --out FILE
      Makes a new Ed25519 key pair. The private key is written to FILE, readable by its
      owner only (0600); an existing FILE is never replaced. Prints the public key in
      hexadecimal (the "publicKeyHex" of launcher-build.json) and its key identifier.

  sorn-release publish --client DIR --key FILE --version V [--channel C] --out RELEASE
                      [--level N] [--jobs N]
      Turns the client folder DIR into a signed release in RELEASE:
        RELEASE/manifest.json                 the signed manifest (indented)
        RELEASE/files/payloads/<sha256>.zst   zstd payloads (level N, 8 MiB window, content
                                              checksum)
        RELEASE/files/payloads/<sha256>.raw   files published as they are, when compression
                                              does not make them strictly smaller
      Every file under DIR becomes a release file; files under DIR/defaults/ become default
      files, installed only where the player has none yet (defaults/kelv.ini, hotkey,
      resolution and regInfo.dat go to the top of the game folder). DIR must hold the game
      executable "game". Paths that belong to the launcher (Sorn-MMO.exe,
      LauncherUpdater.exe, .launcher/..., SornMMO/..., in any letter case) and names that
      Windows cannot create are refused. A payload already in RELEASE is reused once its
      digest is checked (a damaged one is replaced), so releases can share one tree; the
      manifest is written last, after every payload is on disk, so a release in place stays
      whole until then.
      --level N: zstd level from 1 to 22 (default {level}: the strongest that compresses about
      20 MB/s or more on one core). --jobs N: files compressed at once (default: one per
      core). On a terminal, progress (files, bytes, rate) is shown on standard error.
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
  const std::string mark = "{level}";
  text.replace(text.find(mark), mark.size(), std::to_string(kDefaultLevel));
  return text;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        ErrIsTerminal terminal) {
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
  Result<Flags> flags = parseFlags(command, args);
  if (!flags) {
    err << "sorn-release " << command << ": " << flags.error().text()
        << " (see sorn-release --help)\n";
    return 2;
  }
  Result<std::string> result = commands().at(command).run({std::move(*flags), err, terminal});
  if (!result) {
    err << "sorn-release " << command << ": " << result.error().text() << "\n";
    return 1;
  }
  out << *result;
  return 0;
}

}  // namespace sorn::releasetool
