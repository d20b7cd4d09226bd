#include "support/selfupdate_fixture.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace sorn::testing {

selfupdate::File selfUpdateFile(const std::string& bytes, const std::string& fileName) {
  const std::string sha = crypto::sha256Hex(bytes);
  return {"self-update/files/" + sha + "/" + fileName, int64_t(bytes.size()), sha};
}

selfupdate::Manifest makeSelfUpdateManifest(const TestKey& key, const std::string& launcher,
                                            const std::string& updater,
                                            const std::string& version) {
  selfupdate::Manifest m;
  m.Schema = selfupdate::kManifestSchema;
  m.Kind = std::string(selfupdate::kManifestKind);
  m.Channel = std::string(selfupdate::kManifestChannel);
  m.Version = version;
  m.UpdaterProtocol = selfupdate::kUpdaterProtocol;
  m.Launcher = selfUpdateFile(launcher, std::string(selfupdate::kLauncherFileName));
  m.Updater = selfUpdateFile(updater, std::string(selfupdate::kUpdaterFileName));
  auto signed_ = selfupdate::SignManifest(key.secret, m);
  EXPECT_TRUE(signed_) << signed_.error().text();
  return m;
}

void writeSelfUpdateRelease(const std::string& folder, const selfupdate::Manifest& m,
                            const std::string& launcher, const std::string& updater) {
  json::Writer w(json::Writer::Style::Indented);
  selfupdate::encodeJSON(w, m);
  writeFile(folder + "/self-update/manifest.json", w.str());
  writeFile(folder + "/" + m.Launcher.Path, launcher);
  writeFile(folder + "/" + m.Updater.Path, updater);
}

}  // namespace sorn::testing
