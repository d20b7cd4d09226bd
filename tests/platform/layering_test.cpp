// The module folders under src/ depend on each other one way only:
//   base <- platform <- net <- (buildconfig, launcherinstance, selfupdate, release) <- engine
//   <- (game, notices) <- backend <- shell <- (app, validation) <- main
// A folder may include folders of a lower rank; folders of the same rank may not include each
// other unless the top-level CMakeLists.txt declares that very link (sorn_module DEPS).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::map<std::string, int> kRanks = {
    {"base", 0},
    {"platform", 1},
    {"net", 2},
    {"buildconfig", 3},
    {"launcherinstance", 3},
    {"selfupdate", 3},
    {"release", 3},
    {"engine", 4},
    {"game", 5},
    {"notices", 5},
    {"backend", 6},
    {"shell", 7},
    {"app", 8},
    {"validation", 8},
    {"main", 9},
};

using Edge = std::pair<std::string, std::string>;

// Module-to-module links declared by sorn_module(<name> DEPS sorn_<dep> ...).
std::set<Edge> declaredLinks(const std::string& cmake) {
  std::set<Edge> links;
  static const std::regex module(R"(sorn_module\(\s*(\w+)([^)]*)\))");
  static const std::regex dep(R"(\bsorn_(\w+))");
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), module), end; it != end; ++it) {
    const std::string name = (*it)[1];
    const std::string deps = (*it)[2];
    for (std::sregex_iterator d(deps.begin(), deps.end(), dep); d != end; ++d)
      links.insert({name, (*d)[1]});
  }
  return links;
}

// The module of a path relative to src/: its first folder, "main" for files at the top.
std::string moduleOf(const std::string& relPath) {
  size_t slash = relPath.find('/');
  return slash == std::string::npos ? "main" : relPath.substr(0, slash);
}

// Every broken rule, one line each. `sources` maps paths relative to src/ to their text.
std::vector<std::string> layeringViolations(const std::map<std::string, std::string>& sources,
                                            const std::string& cmake) {
  std::vector<std::string> problems;
  const std::set<Edge> declared = declaredLinks(cmake);
  auto allowed = [&](const std::string& from, const std::string& to) {
    if (from == to)
      return true;
    int a = kRanks.at(from), b = kRanks.at(to);
    return b < a || (b == a && declared.contains({from, to}));
  };

  for (const auto& [from, to] : declared) {
    if (!kRanks.contains(from) || !kRanks.contains(to))
      problems.push_back("CMakeLists.txt: module " + (kRanks.contains(from) ? to : from) +
                         " has no rank in the module order");
    else if (kRanks.at(to) > kRanks.at(from))
      problems.push_back("CMakeLists.txt: " + from + " is declared to depend on " + to +
                         ", which ranks above it");
  }

  static const std::regex include(R"(^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/)");
  std::set<std::string> unranked;
  for (const auto& [path, text] : sources) {
    const std::string from = moduleOf(path);
    if (!kRanks.contains(from)) {
      if (unranked.insert(from).second)
        problems.push_back("src/" + from + ": folder has no rank in the module order");
      continue;
    }
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include))
        continue;
      const std::string to = m[1];
      if (kRanks.contains(to) && !allowed(from, to))
        problems.push_back("src/" + path + ":" + std::to_string(number) + ": " + from +
                           " may not include " + to + " (" + line + ")");
    }
  }
  return problems;
}

TEST(Layering, RulesCatchUpwardAndSideways) {
  const std::string cmake =
      "sorn_module(platform DEPS sorn_base)\n"
      "sorn_module(release DEPS sorn_buildconfig sorn_net zstd::libzstd_shared)\n";
  const std::map<std::string, std::string> fixture = {
      {"engine/plan.cpp", "#include \"release/manifest.h\"\n#include \"base/error.h\"\n"},
      {"engine/bad.cpp", "#include <vector>\n  #  include \"backend/state.h\"\n"},
      {"release/signature.cpp", "#include \"buildconfig/config.h\"\n"},
      {"buildconfig/config.cpp", "#include \"release/manifest.h\"\n"},
      {"game/launch.cpp", "#include \"notices/notices.h\"\n"},
      {"main.cpp", "#include \"app/app.h\"\n#include \"launcher_build_json.h\"\n"},
      {"extras/x.cpp", "#include \"base/error.h\"\n"},
  };
  const std::vector<std::string> want = {
      "src/buildconfig/config.cpp:1: buildconfig may not include release "
      "(#include \"release/manifest.h\")",
      "src/engine/bad.cpp:2: engine may not include backend (  #  include \"backend/state.h\")",
      "src/extras: folder has no rank in the module order",
      "src/game/launch.cpp:1: game may not include notices (#include \"notices/notices.h\")",
  };
  EXPECT_EQ(layeringViolations(fixture, cmake), want);

  EXPECT_EQ(layeringViolations({}, "sorn_module(base DEPS sorn_platform)\n"),
            std::vector<std::string>{
                "CMakeLists.txt: base is declared to depend on platform, which ranks above it"});
}

TEST(Layering, SourceTreeKeepsTheModuleOrder) {
  // Not __FILE__: a compiler cache may have made it relative to the build folder.
  const fs::path root = SORN_SOURCE_DIR;
  const fs::path src = root / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;

  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::map<std::string, std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".hpp"))
      sources[fs::relative(entry.path(), src).generic_string()] = slurp(entry.path());
  }
  ASSERT_FALSE(sources.empty());
  const std::string cmake = slurp(root / "CMakeLists.txt");
  ASSERT_FALSE(declaredLinks(cmake).empty());

  std::string report;
  for (const std::string& problem : layeringViolations(sources, cmake))
    report += problem + "\n";
  EXPECT_EQ(report, "");
}

}  // namespace
