#include "validation/update_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/files.h"
#include "validation/private_tmpdir.h"

namespace sorn::validation {
namespace {

class UpdateEngineValidation : public ::testing::Test {
 protected:
  bool tmpIsEmpty() const { return tmp.empty(); }
  PrivateTmpdir tmp;
};

TEST_F(UpdateEngineValidation, ScenariosPassAndLeaveNothingBehind) {
  auto migrated = validateGameLayoutMigration();
  EXPECT_TRUE(migrated) << migrated.error().text();
  auto updated = validateLauncherUpdateScenario();
  EXPECT_TRUE(updated) << updated.error().text();
  auto recovered = validateLauncherTransactionRecovery();
  EXPECT_TRUE(recovered) << recovered.error().text();
  EXPECT_TRUE(tmpIsEmpty());
}

// Plans that a broken engine would make, each caught by the update scenario, which still
// removes its folder.
TEST_F(UpdateEngineValidation, CatchesFaultyPlans) {
  const ValidationEngine real;
  using Fault = std::function<void(engine::launcherUpdatePlan&, const release::launcherManifest&)>;
  auto faulty = [&](engine::ForceHashing forced, Fault fault) {
    ValidationEngine e;
    e.buildPlan =
        [&real, forced, fault](
            const ContextPtr& ctx, std::string_view root,
            const release::launcherManifest* installed, const std::vector<std::string>& managed,
            engine::ForceHashing force,
            const release::launcherManifest& target) -> Result<engine::launcherUpdatePlan> {
      if (forced == engine::ForceHashing::Yes)
        force = forced;
      SORN_ASSIGN(auto plan, real.buildPlan(ctx, root, installed, managed, force, target));
      fault(plan, target);
      return plan;
    };
    return e;
  };
  const Fault none = [](auto&, const auto&) {};

  const std::pair<ValidationEngine, std::string> cases[] = {
      {faulty(engine::ForceHashing::Yes, none),
       "fast update unexpectedly hashed same-size client files"},
      {faulty(engine::ForceHashing::No,
              [](auto& plan, const auto& target) {
                for (const auto& d : target.defaults())
                  plan.Defaults.push_back({d, release::defaultTarget(d.Path)});
              }),
       "existing kelv.ini was selected as a default"},
      {faulty(engine::ForceHashing::No, [](auto& plan, const auto&) { plan.Removed.clear(); }),
       "normal update removed files=[]"},
      {faulty(engine::ForceHashing::No,
              [](auto& plan, const auto&) {
                if (plan.Changed.size() > 1)
                  plan.Changed.pop_back();
              }),
       "normal update changed files=[Data/b.sorn]"},
  };
  for (const auto& [engine, want] : cases) {
    auto updated = validateLauncherUpdateScenario(engine);
    ASSERT_FALSE(updated) << want;
    EXPECT_EQ(updated.error().text(), want);
    EXPECT_TRUE(tmpIsEmpty()) << want;
  }
}

// A planner that finds a change in the moved client is caught, with the plan in the message.
TEST_F(UpdateEngineValidation, LayoutScenarioCatchesAPlanThatDownloadsMovedFiles) {
  const ValidationEngine real;
  ValidationEngine faulty;
  faulty.buildPlan =
      [&real](const ContextPtr& ctx, std::string_view root,
              const release::launcherManifest* installed, const std::vector<std::string>& managed,
              engine::ForceHashing force,
              const release::launcherManifest& target) -> Result<engine::launcherUpdatePlan> {
    SORN_ASSIGN(auto plan, real.buildPlan(ctx, root, installed, managed, force, target));
    plan.Changed.push_back(target.files().front());
    return plan;
  };
  auto migrated = validateGameLayoutMigration(faulty);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().text(),
            "moved game files require download: plan={Changed:[game] Defaults:[] Removed:[]} "
            "err=<nil>");
  EXPECT_TRUE(tmpIsEmpty());
}

// The scenario checks the backend the windowed run makes: one that a self-update session
// makes skip its first self-update check, or that puts the game folder elsewhere, is caught.
TEST_F(UpdateEngineValidation, LayoutScenarioCatchesAFaultyWindowedBackend) {
  using Fault = std::function<std::shared_ptr<backend::LauncherBackend>(
      const std::string&, const std::string&, const std::string&, bool)>;
  const std::pair<Fault, std::string> cases[] = {
      {[](const std::string& launcherRoot, const std::string& session, const std::string&,
          bool devUI) {
         return backend::NewLauncherBackend(
             launcherRoot, platform::joinPath(launcherRoot, "SornMMO"),
             devUI || !session.empty() ? backend::SkipSelfUpdateOnce::Yes
                                       : backend::SkipSelfUpdateOnce::No);
       },
       "updated Launcher skipped its first self-update layout check"},
      {[](const std::string& launcherRoot, const std::string&, const std::string&, bool) {
         return backend::NewLauncherBackend(launcherRoot, launcherRoot,
                                            backend::SkipSelfUpdateOnce::No);
       },
       "Launcher game and self-update roots are not separated"},
  };
  for (const auto& [fault, want] : cases) {
    ValidationEngine faulty;
    faulty.newBackend = fault;
    auto migrated = validateGameLayoutMigration(faulty);
    ASSERT_FALSE(migrated) << want;
    EXPECT_EQ(migrated.error().text(), want);
    EXPECT_TRUE(tmpIsEmpty()) << want;
  }
}

}  // namespace
}  // namespace sorn::validation
