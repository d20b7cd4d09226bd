// The records of the self-update folder as the launcher and the updater read them: the job,
// the updater's record of a launcher it put in place, the failed update (the record of an
// update to be tried again later is one too) and a ready marker, each from the same bytes. What
// reads must be written back unchanged by the writer they share.

#include <functional>

#include "fuzz_target.h"
#include "selfupdate/files.h"

namespace sorn::fuzz {
namespace {

template <class Record>
void checkRecord(const std::string& path, std::string_view bytes,
                 const std::function<bool(const Record&, const Record&)>& same,
                 const std::function<void(const Record&)>& use = {}) {
  writeFile(path, bytes);
  Record record;
  if (!selfupdate::ReadJSON(path, record))
    return;
  if (use)
    use(record);
  requireOk(selfupdate::WriteJSON(path, record), "write " + path);
  Record again;
  requireOk(selfupdate::ReadJSON(path, again), "a written record does not read: " + path);
  require(same(record, again), "a written record reads differently: " + path);
}

}  // namespace

void fuzzInput(std::string_view bytes) {
  const std::string root = freshFolder("game");

  checkRecord<selfupdate::Job>(selfupdate::JobPath(root), bytes, std::equal_to<selfupdate::Job>(),
                               [](const selfupdate::Job& job) {
                                 (void)selfupdate::ValidateJob(fixedKeys().publicKey, job);
                               });
  checkRecord<selfupdate::AppliedUpdate>(
      selfupdate::AppliedPath(root), bytes, std::equal_to<selfupdate::AppliedUpdate>(),
      [](const selfupdate::AppliedUpdate& a) {
        (void)selfupdate::ValidateManifest(fixedKeys().publicKey, a.Manifest);
      });
  checkRecord<selfupdate::FailedUpdate>(
      selfupdate::FailedPath(root), bytes,
      [](const selfupdate::FailedUpdate& a, const selfupdate::FailedUpdate& b) {
        return a.Schema == b.Schema && a.SHA256 == b.SHA256 && a.Version == b.Version &&
               a.Error == b.Error && a.FailedAt == b.FailedAt;
      });
  checkRecord<selfupdate::ReadyMarker>(
      selfupdate::ReadyPath(root, "00112233445566778899aabbccddeeff"), bytes,
      [](const selfupdate::ReadyMarker& a, const selfupdate::ReadyMarker& b) {
        return a.Session == b.Session && a.SHA256 == b.SHA256 && a.ReadyAt == b.ReadyAt;
      });
}

}  // namespace sorn::fuzz
