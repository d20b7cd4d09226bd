#include "validation/fixtures.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "base/crypto.h"
#include "platform/files.h"
#include "release/content.h"
#include "release/game_client.h"

namespace sorn::validation {

namespace {

// zstd's own default: quick, and the window is what these fixtures are about.
constexpr int kFixtureCompressionLevel = 3;

}  // namespace

Result<TemporaryFolder> TemporaryFolder::create(std::string_view prefix) {
  SORN_ASSIGN(std::string path, platform::makeTempDir("", prefix));
  return TemporaryFolder(std::move(path));
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryFolder::~TemporaryFolder() {
  if (!path_.empty())
    (void)platform::removeTree(path_);
}

release::launcherManifest launcherValidationManifest(
    std::string version, std::vector<release::launcherFile> files,
    std::optional<std::vector<release::launcherFile>> defaults) {
  release::launcherManifest m;
  m.Schema = release::kManifestSchema;
  m.DownloadProfile = std::string(release::kDownloadProfile);
  m.Version = std::move(version);
  m.Executable = std::string(game::kExecutable);
  m.LaunchArgs = std::vector<std::string>{std::string(game::kLaunchArgument)};
  m.Files = std::move(files);
  m.Defaults = std::move(defaults);
  return m;
}

release::launcherFile launcherValidationFile(std::string_view path, std::string_view content) {
  release::launcherFile file;
  file.Path = std::string(path);
  file.Size = static_cast<int64_t>(content.size());
  file.SHA256 = crypto::sha256Hex(content);
  file.Download.Encoding = "raw";
  file.Download.Size = file.Size;
  file.Download.SHA256 = file.SHA256;
  file.Download.Path = release::launcherPayloadPath("raw", file.SHA256);
  return file;
}

release::launcherFile launcherValidationDownload(std::string_view payload,
                                                 release::launcherFile file) {
  file.Download.Encoding = "zstd";
  file.Download.Size = static_cast<int64_t>(payload.size());
  file.Download.SHA256 = crypto::sha256Hex(payload);
  file.Download.Path = release::launcherPayloadPath("zstd", file.Download.SHA256);
  return file;
}

Result<std::string> launcherValidationZstd(std::string_view content, size_t windowSize) {
  if (!std::has_single_bit(windowSize))
    return fail(fmt::format("zstd window {} is not a power of two", windowSize));
  return release::encodeLauncherContentBytes(
      content, release::ContentEncoding{.level = kFixtureCompressionLevel,
                                        .windowLog = std::countr_zero(windowSize),
                                        .checksum = true});
}

Result<void> writeLauncherValidationFile(const std::string& root, std::string_view relPath,
                                         std::string_view content) {
  const std::string path = platform::nativeJoin(root, relPath);
  SORN_TRY(platform::makeDirs(platform::dirName(path)));
  SORN_ASSIGN(platform::File file,
              platform::File::open(path, platform::File::Mode::CreateTruncate));
  SORN_TRY(file.writeAll(crypto::bytesOf(content)));
  return file.close();
}

Result<void> assertLauncherValidationFile(const std::string& root, std::string_view relPath,
                                          std::string_view content) {
  SORN_ASSIGN(std::string actual, platform::readFile(platform::nativeJoin(root, relPath)));
  if (actual != content)
    return fail(fmt::format("launcher file mismatch: {}", relPath));
  return {};
}

std::vector<std::string> launcherValidationPaths(const std::vector<release::launcherFile>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files)
    paths.push_back(f.Path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string formatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string formatMap(const std::map<std::string, int>& items) {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : items)
    pairs.push_back(fmt::format("{}:{}", key, value));
  return fmt::format("map[{}]", fmt::join(pairs, " "));
}

std::string errorText(const std::optional<Error>& err) {
  return err ? err->text() : "<nil>";
}

std::string formatElapsed(std::chrono::nanoseconds elapsed) {
  using std::chrono::milliseconds;
  // Half a millisecond or more rounds away from zero.
  const auto ns = elapsed.count();
  const int64_t half = milliseconds(1) / std::chrono::nanoseconds(2);
  const int64_t ms = (ns >= 0 ? ns + half : ns - half) / 1'000'000;
  if (ms == 0)
    return "0s";
  const std::string sign = ms < 0 ? "-" : "";
  const uint64_t total = ms < 0 ? uint64_t(-ms) : uint64_t(ms);
  if (total < 1000)
    return fmt::format("{}{}ms", sign, total);

  std::string seconds = fmt::format("{}", total % 60'000 / 1000);
  if (uint64_t fraction = total % 1000; fraction != 0) {
    std::string digits = fmt::format("{:03}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    seconds += "." + digits;
  }
  const uint64_t minutes = total / 60'000 % 60, hours = total / 3'600'000;
  if (hours > 0)
    return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0)
    return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

}  // namespace sorn::validation
