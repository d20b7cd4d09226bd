#include "buildconfig/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "launcher_build_json.h"

namespace sorn::buildconfig {
namespace {

const std::string kKey = "5760f2d09b71d59e56876c2a11d2342ae495c1eba7de78d06a8338d80505d53d";

const std::string kFlagMissing = "embedded launcher allowInsecureHTTP must be an explicit boolean";
const std::string kNotHttp = "embedded launcher endpoint must use http or https";
const std::string kNotLoopback =
    "embedded launcher HTTP endpoint must use a literal loopback address";
const std::string kNeedsFlag =
    "embedded launcher loopback HTTP endpoint requires allowInsecureHTTP=true";
const std::string kBadKey = "embedded launcher public key must be 64 hexadecimal characters";

std::string file(const std::string& endpoint, const std::string& key, const std::string& flag) {
  std::string out = "{\"endpoint\": \"" + endpoint + "\", \"publicKeyHex\": \"" + key + "\"";
  if (!flag.empty())
    out += ", \"allowInsecureHTTP\": " + flag;
  return out + "}";
}

TEST(ParseConfig, CasesInRuleOrder) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string wantError;     // empty: accepted
    std::string wantEndpoint;  // when accepted
  } cases[] = {
      {"shipped form", file("https://updates.sorn-mmo.example/launcher/v1", kKey, "false"), "",
       "https://updates.sorn-mmo.example/launcher/v1"},
      {"flag missing", file("https://h.example", kKey, ""), kFlagMissing},
      {"flag null", file("https://h.example", kKey, "null"), kFlagMissing},
      {"flag missing beats a bad endpoint and key", file("ftp://x", "zz", ""), kFlagMissing},
      {"blanks and three trailing slashes",
       file(" \\t https://h.example/launcher/v1///  ", kKey, "false"), "",
       "https://h.example/launcher/v1"},
      {"unicode blanks", file("\u00a0https://h.example/v1\u3000", kKey, "false"), "",
       "https://h.example/v1"},
      {"port and path kept", file("https://h.example:8443/a/b", kKey, "false"), "",
       "https://h.example:8443/a/b"},
      {"scheme in capitals", file("HTTPS://h.example/v1", kKey, "false"), "",
       "HTTPS://h.example/v1"},
      {"path without host", file("https:///launcher/v1", kKey, "false"), kNotHttp},
      {"only slashes", file("///", kKey, "false"), kNotHttp},
      {"empty", file("", kKey, "false"), kNotHttp},
      {"not a URL", file("updates.sorn-mmo.example/launcher", kKey, "false"), kNotHttp},
      {"opaque", file("https:h.example/v1", kKey, "false"), kNotHttp},
      {"user information", file("https://user:pw@h.example/v1", kKey, "false"), kNotHttp},
      {"bare question mark", file("https://h.example/v1?", kKey, "false"), kNotHttp},
      {"query", file("https://h.example/v1?a=b", kKey, "false"), kNotHttp},
      {"fragment", file("https://h.example/v1#top", kKey, "false"), kNotHttp},
      {"other scheme", file("ftp://h.example/v1", kKey, "true"), kNotHttp},
      {"http loopback without the flag", file("http://127.0.0.1:8080/v1", kKey, "false"),
       kNeedsFlag},
      {"http loopback with the flag", file("http://127.0.0.1:8080/v1", kKey, "true"), "",
       "http://127.0.0.1:8080/v1"},
      {"http anywhere in 127/8", file("http://127.1.2.3/v1", kKey, "true"), "",
       "http://127.1.2.3/v1"},
      {"http IPv6 loopback", file("HTTP://[::1]:9000", kKey, "true"), "", "HTTP://[::1]:9000"},
      {"http localhost with the flag", file("http://localhost:8080/v1", kKey, "true"),
       kNotLoopback},
      {"http localhost without the flag", file("http://localhost:8080/v1", kKey, "false"),
       kNotLoopback},
      {"http private address", file("http://192.168.1.10/v1", kKey, "true"), kNotLoopback},
      {"http IPv6 non-loopback", file("http://[::2]/v1", kKey, "true"), kNotLoopback},
      {"https with the flag", file("https://h.example/v1", kKey, "true"), "",
       "https://h.example/v1"},
      {"key of 63", file("https://h.example", kKey.substr(1), "false"), kBadKey},
      {"key of 65", file("https://h.example", kKey + "0", "false"), kBadKey},
      {"key with a non-hex character", file("https://h.example", "g" + kKey.substr(1), "false"),
       kBadKey},
      {"key empty", file("https://h.example", "", "false"), kBadKey},
      {"bad endpoint and bad key", file("https://h.example?", "zz", "false"), kNotHttp},
      {"other keys ignored",
       "{\"endpoint\":\"https://h.example\",\"publicKeyHex\":\"" + kKey +
           "\",\"allowInsecureHTTP\":false,\"comment\":[1,2]}",
       "", "https://h.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfig(c.bytes);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Endpoint, c.wantEndpoint);
    } else {
      ASSERT_FALSE(got) << got->Endpoint;
      EXPECT_EQ(got.error().text(), c.wantError);
    }
  }
}

TEST(ParseConfig, KeyIsTrimmedAndEitherLetterCase) {
  std::string upper = kKey;
  for (char& ch : upper)
    ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto got = parseConfig(file("https://h.example", "  " + upper + "\\n", "true"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->PublicKeyHex, upper);
  EXPECT_TRUE(got->AllowInsecureHTTP);
}

TEST(ParseConfig, DecodingFailuresAreTheReadersOwn) {
  struct Case {
    const char* bytes;
    const char* want;
  } cases[] = {
      {"", "json: no value found"},
      {"{\"endpoint\": ", "json: invalid syntax"},
      {"{\"endpoint\": 5, \"allowInsecureHTTP\": false}",
       "json: cannot unmarshal number into string field \"endpoint\""},
      {"{\"allowInsecureHTTP\": \"false\"}",
       "json: cannot unmarshal string into bool field \"allowInsecureHTTP\""},
      {"[]", "json: cannot unmarshal array into object value"},
      {"null", "embedded launcher allowInsecureHTTP must be an explicit boolean"},
  };
  for (const Case& c : cases) {
    Result<Config> got = parseConfig(c.bytes);
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().text(), c.want) << c.bytes;
  }
}

TEST(OnceConfig, ReadsOnceForAllThreadsAndKeepsTheFirstAnswer) {
  std::atomic<int> reads = 0;
  OnceConfig once([&]() -> Result<std::string> {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return file("https://h.example/", kKey, "false");
  });
  std::vector<std::jthread> threads;
  std::vector<const Result<Config>*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &once.get(); });
  threads.clear();
  EXPECT_EQ(reads, 1);
  for (const Result<Config>* r : seen) {
    EXPECT_EQ(r, seen[0]);
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Endpoint, "https://h.example");
  }

  // A failed first read stays the answer after its cause has gone away.
  bool broken = true;
  OnceConfig failing([&]() -> Result<std::string> {
    if (broken)
      return fail("read launcher-build.json: gone");
    return file("https://h.example", kKey, "false");
  });
  ASSERT_FALSE(failing.get());
  broken = false;
  ASSERT_FALSE(failing.get());
  EXPECT_EQ(failing.get().error().text(), "read launcher-build.json: gone");
}

TEST(Embedded, LoadAndPublicKeyGiveTheEmbeddedFile) {
  std::span<const unsigned char> raw = launcher_build_json();
  Result<Config> direct =
      parseConfig(std::string(reinterpret_cast<const char*>(raw.data()), raw.size()));
  Result<Config> loaded = Load();
  ASSERT_EQ(bool(loaded), bool(direct));
  if (!loaded) {
    EXPECT_EQ(loaded.error().text(), direct.error().text());
    EXPECT_EQ(PublicKey().error().text(), loaded.error().text());
    return;
  }
  EXPECT_EQ(loaded->Endpoint, direct->Endpoint);
  EXPECT_EQ(Load()->PublicKeyHex, loaded->PublicKeyHex);

  auto key = PublicKey();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(hexEncode(*key), toLowerUnicode(loaded->PublicKeyHex));
}

TEST(Embedded, ShippedFileNamesTheOperatorsEndpointOverHttps) {
  // Not __FILE__: a compiler cache may have made it relative to the build folder.
  const auto shipped =
      std::filesystem::path(SORN_SOURCE_DIR) / "src/buildconfig/launcher-build.json";
  std::ifstream in(shipped, std::ios::binary);
  ASSERT_TRUE(in) << shipped;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto config = parseConfig(bytes.str());
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->Endpoint, "https://updates.sorn-mmo.example/launcher/v1");
  EXPECT_FALSE(config->AllowInsecureHTTP);
  EXPECT_TRUE(isLowerHex(config->PublicKeyHex, 64));
}

}  // namespace
}  // namespace sorn::buildconfig
