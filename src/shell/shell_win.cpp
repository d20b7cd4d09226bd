// The Windows window needs the embedded browser (Microsoft Edge WebView2) and its SDK, which
// this build does not have; until it does, the windowed run reports that and ends.
// Remove this file when a WebView2 shell is written against that SDK.

#include "shell/shell.h"

namespace sorn::shell {

Result<void> run(Options) {
  return fail(
      "this build of the launcher has no window: the embedded browser's SDK (Microsoft Edge "
      "WebView2) was not available when it was built");
}

}  // namespace sorn::shell
