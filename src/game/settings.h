#pragma once
// The game client's settings file, "kelv.ini" in the game folder: the ten settings the
// launcher's dialog shows, read from the file and written back into it line by line. The
// launcher changes only the lines of the keys it knows and never creates the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace sorn::game {

// Field order is the JSON key order.
struct LauncherSettings {
  std::string Resolution;  // "resolution": width "x" height, e.g. "1600x900"
  bool Fullscreen = false;
  int64_t Texture = 0;
  int64_t View = 0;
  int64_t Detail = 0;
  int64_t Distant = 0;
  int64_t Shadow = 0;
  bool InactiveRender = false;  // "inactiveRender"
  bool Antialiasing = false;
  bool Anisotropic = false;

  bool operator==(const LauncherSettings&) const = default;
};

// 1600x900, windowed, texture 1, the other numbers 0, no drawing in the background,
// anti-aliasing and anisotropic filtering on.
LauncherSettings defaultLauncherSettings();

// The settings in a kelv.ini text, starting from the defaults; never fails. Lines split at LF
// (CR LF counts as one), words at Unicode white space, keys compared in Unicode lower case; the
// last line of a key wins. Numbers outside 64 bits give the nearest limit, other bad numbers 0;
// a boolean is true only for "1"; a resolution needs two value words.
LauncherSettings parseLauncherSettings(std::string_view text);

// `text` with every line of a known key rewritten to "<key as written> <value>", missing keys
// appended in a fixed order, "32bitmode" set to "0", and LF line ends. Comment lines ("//")
// and other lines keep their bytes. A resolution without "x" is neither written nor added.
std::string updateLauncherINI(std::string_view text, const LauncherSettings& settings);

// The settings of `gameRoot`'s kelv.ini: the defaults when it does not exist, an empty record
// and the read error when it cannot be read; a file over 1 MiB gives "kelv.ini is larger than
// 1 MiB" and is not read further.
Result<LauncherSettings> readLauncherSettings(const std::string& gameRoot);

// Writes `settings` into `gameRoot`'s existing kelv.ini, whole or not at all: a leftover
// "kelv.ini.launcher-new" is removed, the new text goes to that name created anew (never through
// a link), is flushed, and replaces kelv.ini in one rename, after which the folder is flushed;
// a failed folder flush is printed on standard error and the save still counts as done.
// A resolution with a control character gives "resolution contains a control character", a
// missing kelv.ini "請先安裝遊戲，再儲存設定", one over 1 MiB "kelv.ini is larger than 1 MiB",
// all three with nothing changed; a failed write or rename removes the temporary file and
// leaves kelv.ini as it was. Two saves into one folder must not overlap (they share the
// temporary file): callers serialise them.
Result<void> saveLauncherSettings(const std::string& gameRoot, const LauncherSettings& settings);

// The JSON form the page exchanges: "resolution", "fullscreen", "texture", "view", "detail",
// "distant", "shadow", "inactiveRender", "antialiasing", "anisotropic".
std::string launcherSettingsJson(const LauncherSettings& settings);
// Reads that form: keys in any letter case, unknown keys ignored, missing or null keys left at
// their zero value; a value of the wrong type is an error.
Result<LauncherSettings> launcherSettingsFromJson(json::Element e);
Result<LauncherSettings> parseLauncherSettingsJson(std::string_view json);

}  // namespace sorn::game
