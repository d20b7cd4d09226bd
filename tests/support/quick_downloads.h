#pragma once
// Download settings for tests: a short stall limit, and retries that do not sleep (each pause
// is recorded instead, when asked to).

#include <chrono>
#include <memory>
#include <vector>

#include "engine/staging.h"

namespace sorn::testing {

struct QuickDownloads {
  bool retries = true;
  std::chrono::milliseconds stallTimeout{300};
  // Receives each pause a retry would have waited.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> pauses =
      std::make_shared<std::vector<std::chrono::milliseconds>>();

  engine::DownloadSettings settings() const {
    engine::DownloadSettings s;
    s.stallTimeout = stallTimeout;
    if (!retries)
      s.retries.pauses.clear();
    s.retries.wait = [record = pauses](const ContextPtr& ctx, std::chrono::milliseconds d) {
      record->push_back(d);
      return ctx->check();
    };
    return s;
  }
};

}  // namespace sorn::testing
