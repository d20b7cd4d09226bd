// File services built on the platform's own (files_posix.cpp, files_win.cpp).

#include "platform/files.h"

namespace sorn::platform {

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes,
                             std::string_view tmpSuffix) {
  const std::string tmp = path + std::string(tmpSuffix);
  auto written = [&]() -> Result<void> {
    SORN_ASSIGN(File file, File::open(tmp, File::Mode::CreateTruncate));
    SORN_TRY(file.writeAll(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    SORN_TRY(file.sync());
    return file.close();
  }();
  if (!written) {
    (void)removeFile(tmp);
    return written;
  }
  if (auto renamed = renameReplace(tmp, path); !renamed) {
    (void)removeFile(tmp);
    return renamed;
  }
  return syncDirectory(dirName(path));
}

}  // namespace sorn::platform
