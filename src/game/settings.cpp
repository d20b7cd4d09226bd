#include "game/settings.h"

#include <limits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engine/fileops.h"
#include "platform/files.h"
#include "release/game_client.h"

namespace sorn::game {
namespace {

constexpr std::string_view kTempSuffix = ".launcher-new";
// A generous bound: the client's own file is a few hundred bytes, and a runaway one must not
// hold the settings lock for long.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// Lines split at LF after every CR LF has become LF; a final line end leaves an empty last line.
std::vector<std::string> splitLines(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    normalized.push_back(text[i]);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t lf = normalized.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(normalized.substr(start));
      return lines;
    }
    lines.push_back(normalized.substr(start, lf - start));
    start = lf + 1;
  }
}

// An optional sign and ASCII digits; out of range gives the nearest limit, anything else 0.
int64_t parseClampedInt64(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty())
    return 0;
  // Accumulated towards the sign's limit so that INT64_MIN itself fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  bool overflow = false;
  for (char c : word) {
    if (c < '0' || c > '9')
      return 0;
    const int digit = c - '0';
    if (overflow)
      continue;
    if (negative ? value < (kMin + digit) / 10 : value > (kMax - digit) / 10)
      overflow = true;
    else
      value = value * 10 + (negative ? -digit : digit);
  }
  if (overflow)
    return negative ? kMin : kMax;
  return value;
}

const char* boolValue(bool b) {
  return b ? "1" : "0";
}

// The keys the launcher writes, in the order missing ones are appended.
std::vector<std::pair<std::string_view, std::string>> wantedValues(const LauncherSettings& s) {
  std::vector<std::pair<std::string_view, std::string>> wanted;
  if (size_t x = s.Resolution.find('x'); x != std::string::npos)
    wanted.emplace_back("resolution", s.Resolution.substr(0, x) + " " + s.Resolution.substr(x + 1));
  wanted.emplace_back("fullscreen", boolValue(s.Fullscreen));
  wanted.emplace_back("texture", std::to_string(s.Texture));
  wanted.emplace_back("view", std::to_string(s.View));
  wanted.emplace_back("detail", std::to_string(s.Detail));
  wanted.emplace_back("distant", std::to_string(s.Distant));
  wanted.emplace_back("shadow", std::to_string(s.Shadow));
  wanted.emplace_back("inactiverender", boolValue(s.InactiveRender));
  wanted.emplace_back("antialiasing", boolValue(s.Antialiasing));
  wanted.emplace_back("anisotropic", boolValue(s.Anisotropic));
  wanted.emplace_back("32bitmode", "0");
  return wanted;
}

std::string settingsPath(const std::string& gameRoot) {
  return platform::nativeJoin(gameRoot, kSettingsFile);
}

Result<std::string> readSettingsText(const std::string& path) {
  auto text = engine::fileops::readWholeAtMost(path, kMaxSettingsBytes);
  if (!text && text.error().is(Errc::TooLarge))
    return fail(Error::withCause("kelv.ini is larger than 1 MiB", std::move(text).error()));
  return text;
}

// A C0 or C1 control character, or DEL: a line break would write lines of its own.
bool hasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

LauncherSettings defaultLauncherSettings() {
  return LauncherSettings{
      .Resolution = "1600x900",
      .Fullscreen = false,
      .Texture = 1,
      .View = 0,
      .Detail = 0,
      .Distant = 0,
      .Shadow = 0,
      .InactiveRender = false,
      .Antialiasing = true,
      .Anisotropic = true,
  };
}

LauncherSettings parseLauncherSettings(std::string_view text) {
  LauncherSettings s = defaultLauncherSettings();
  for (const std::string& line : splitLines(text)) {
    const std::vector<std::string_view> words = splitWords(line);
    if (words.size() < 2)
      continue;
    const std::string key = toLowerUnicode(words[0]);
    const std::string_view value = words[1];
    const std::pair<std::string_view, int64_t*> numbers[] = {
        {"texture", &s.Texture}, {"view", &s.View},     {"detail", &s.Detail},
        {"distant", &s.Distant}, {"shadow", &s.Shadow},
    };
    const std::pair<std::string_view, bool*> flags[] = {
        {"fullscreen", &s.Fullscreen},
        {"inactiverender", &s.InactiveRender},
        {"antialiasing", &s.Antialiasing},
        {"anisotropic", &s.Anisotropic},
    };
    for (auto [name, target] : numbers)
      if (key == name)
        *target = parseClampedInt64(value);
    for (auto [name, target] : flags)
      if (key == name)
        *target = value == "1";
    if (key == "resolution" && words.size() >= 3)
      s.Resolution = std::string(words[1]) + "x" + std::string(words[2]);
  }
  return s;
}

std::string updateLauncherINI(std::string_view text, const LauncherSettings& settings) {
  const auto wanted = wantedValues(settings);
  std::vector<bool> present(wanted.size(), false);
  std::vector<std::string> lines = splitLines(text);
  for (std::string& line : lines) {
    const std::vector<std::string_view> words = splitWords(line);
    if (words.empty() || words[0].starts_with("//"))
      continue;
    const std::string key = toLowerUnicode(words[0]);
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (key != wanted[i].first)
        continue;
      // The key keeps the file's spelling; spacing and any further words (remarks) go.
      line = std::string(words[0]) + " " + wanted[i].second;
      present[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < wanted.size(); ++i)
    if (!present[i])
      lines.push_back(std::string(wanted[i].first) + " " + wanted[i].second);

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      out.push_back('\n');
    out += lines[i];
  }
  return out;
}

Result<LauncherSettings> readLauncherSettings(const std::string& gameRoot) {
  auto text = readSettingsText(settingsPath(gameRoot));
  if (!text) {
    if (text.error().code() == Errc::NotFound)
      return defaultLauncherSettings();
    return fail(std::move(text).error());
  }
  return parseLauncherSettings(*text);
}

Result<void> saveLauncherSettings(const std::string& gameRoot, const LauncherSettings& settings) {
  // The only text of the record; the numbers and flags are written as digits.
  if (hasControlCharacter(settings.Resolution))
    return fail("resolution contains a control character");
  const std::string path = settingsPath(gameRoot);
  auto text = readSettingsText(path);
  if (!text) {
    if (text.error().code() == Errc::NotFound)
      return fail("請先安裝遊戲，再儲存設定");
    return fail(std::move(text).error());
  }
  // Replaced in one rename, never deleted first: a crash in between must not leave the
  // folder without the player's file, which the next install would replace by the default.
  // The temporary is made anew and never through a link that a leftover of the same name
  // could be.
  const std::string temp = path + std::string(kTempSuffix);
  if (auto removed = engine::fileops::remove(temp); !removed && !removed.error().is(Errc::NotFound))
    return removed;
  SORN_TRY(engine::fileops::writeWhole(temp, updateLauncherINI(*text, settings),
                                       platform::File::Mode::CreateNew));
  if (auto renamed = engine::fileops::rename(temp, path); !renamed) {
    if (auto removed = engine::fileops::remove(temp); !removed)
      return fail(Error::join(std::move(renamed).error(), std::move(removed).error()));
    return renamed;
  }
  // The new file is in place and read by everyone from now on; only its survival of a power
  // cut is in doubt, which is no reason to tell the player the save failed.
  if (auto flushed = engine::fileops::syncDirectory(gameRoot); !flushed)
    printDiagnostic("launcher settings folder flush: ", flushed.error());
  return {};
}

std::string launcherSettingsJson(const LauncherSettings& s) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.field("resolution", s.Resolution);
  w.field("fullscreen", s.Fullscreen);
  w.field("texture", s.Texture);
  w.field("view", s.View);
  w.field("detail", s.Detail);
  w.field("distant", s.Distant);
  w.field("shadow", s.Shadow);
  w.field("inactiveRender", s.InactiveRender);
  w.field("antialiasing", s.Antialiasing);
  w.field("anisotropic", s.Anisotropic);
  w.endObject();
  return w.take();
}

Result<LauncherSettings> launcherSettingsFromJson(json::Element element) {
  LauncherSettings s;
  SORN_TRY(json::readObject(
      element,
      {
          {"resolution", [&](json::Element e) { return json::readString(e, s.Resolution); }},
          {"fullscreen", [&](json::Element e) { return json::readBool(e, s.Fullscreen); }},
          {"texture", [&](json::Element e) { return json::readInt64(e, s.Texture); }},
          {"view", [&](json::Element e) { return json::readInt64(e, s.View); }},
          {"detail", [&](json::Element e) { return json::readInt64(e, s.Detail); }},
          {"distant", [&](json::Element e) { return json::readInt64(e, s.Distant); }},
          {"shadow", [&](json::Element e) { return json::readInt64(e, s.Shadow); }},
          {"inactiveRender", [&](json::Element e) { return json::readBool(e, s.InactiveRender); }},
          {"antialiasing", [&](json::Element e) { return json::readBool(e, s.Antialiasing); }},
          {"anisotropic", [&](json::Element e) { return json::readBool(e, s.Anisotropic); }},
      },
      json::UnknownKeys::Ignore));
  return s;
}

Result<LauncherSettings> parseLauncherSettingsJson(std::string_view text) {
  SORN_ASSIGN(json::Document doc, json::parse(text));
  return launcherSettingsFromJson(doc.root());
}

}  // namespace sorn::game
