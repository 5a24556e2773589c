#include "support/whatwg_url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace velmor::support::whatwg_url {
namespace {

std::optional<std::string> href(std::string_view input) {
  auto url = parse(input);
  if (!url) return std::nullopt;
  return serialize(*url);
}

// Inputs chosen for the parser's branches: schemes, credentials, hosts of every kind, ports,
// dot segments, drive letters, opaque paths and the percent-encode sets.
const std::vector<std::string> kCases = {
    "https://example.com",
    "HTTPS://User:Pass@Example.COM:443/a/b?x=1#frag",
    "https://user@example.com/",
    "https://:pass@example.com/",
    "https://a@b@c/",
    "https://a:b:c@host/",
    "https://@host/",
    "http://host:/x",
    "http://host:0080/",
    "http://host:65535/",
    "http://host:65536/",
    "http://host:8x/",
    "ws://h:80/",
    "wss://h:443/",
    "ftp://h:21/",
    "git+ssh://git@github.com/org/repo.git",
    "ssh://git@host:22/repo",
    "git://host/repo.git?ref=x#y",
    "http://[::1]:8080/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:0:2:0:0:3]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[::1.2.3]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://[]/",
    "http://[g::]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://0x7f.1/",
    "http://0300.0250.0.1/",
    "http://4294967295/",
    "http://4294967296/",
    "http://1.2.3.4.5/",
    "http://1.2.3.256/",
    "http://1.2.3.09/",
    "http://foo.09/",
    "http://1.2.3.4./",
    "http://0x/",
    "http://foo.0x/",
    "http://999999999999999999999/",
    "http://ex%41mple.com/",
    "http://ex%2Fample.com/",
    "http://exa mple.com/",
    "http://exa_mple.com/",
    "http://ü.example/",
    "http://xn--tda.example/",
    "http://xn--a.example/",
    "http://XN--TDA.example/",
    "http://faß.de/",
    "http://ＥＸＡＭＰＬＥ.com/",
    "http://a\u3002b/",
    "http://\u0661.\u0662/",
    "http://a\u200Db/",
    "http://%ef%bc%85/",
    "http://-abc-.com/",
    "http://ab--cd.com/",
    "http://a..b/",
    "http:/example.com/",
    "http:example.com/",
    "http:\\\\example.com\\a\\b",
    "http://example.com/a/./b/../c/%2e/%2E%2e/d",
    "http://example.com/a/b/..",
    "http://example.com/a/b/.",
    "http://example.com/..",
    "http://example.com/ a<b>\"c`{d}^|e",
    "http://example.com/?a b'c\"<>",
    "foo://example.com/?a b'c\"<>",
    "http://example.com/#a b`<>\"",
    "http://example.com/\u00e9?\u00e9#\u00e9",
    "http://example.com/%zz%2",
    "  \t http://example.com/a\tb\nc \x01",
    "file:///home/user/x",
    "file://localhost/etc/hosts",
    "file://LOCALHOST/x",
    "file://server/share/x",
    "file:/x",
    "file:x",
    "file:C:/x",
    "file:///C|/x/../../..",
    "file://C:/x",
    "file:\\\\host\\share",
    "file:///c:/a/../..",
    "file://[::1]/x",
    "file://ü/x",
    "file://host:80/x",
    "mailto:user@example.com",
    "mailto:a b ?q",
    "mailto:a b #f",
    "data:text/plain,hello world",
    "javascript:alert(1)",
    "urn:isbn:0451450523",
    "foo:",
    "foo://",
    "foo:///x",
    "foo://host:99999/",
    "foo://ü/x",
    "foo://a b/",
    "foo://a%zz/",
    "foo://[::1]/",
    "foo://h/a/../b/./c",
    "foo:/.//x",
    "foo:////x",
    "non-spec:/..//p",
    "sc://\u00f1.test/",
    "sc://%/",
    "sc://@/",
    "sc://te@s:t@/",
    "sc://:/",
    "sc://:12/",
    "sc://x/\u0000",
    "a1+-.:x",
    "1http://x/",
    "+x:y",
    "",
    "   ",
    "example.com/path",
    "//example.com/path",
    "/absolute/path",
    "user@host:repo.git",
    "http://",
    "http://?x",
    "http://#x",
    "http://user@/",
    "http://a:b@/",
    "https://example.com:443",
    "https://example.com:80",
    "http://\xff\xfe/",
    "http://example.com/\xff",
};

// Random compositions of URL pieces, deterministic across runs.
std::vector<std::string> generated_cases() {
  static const std::vector<std::string> schemes = {
      "http:", "https:", "file:", "git:", "foo:", "ws:", "HTTP:", "x-y.z+w:", "", "ftp:"};
  static const std::vector<std::string> pieces = {
      "//",       "/",       "\\",       "@",       ":",           "::",  "[",      "]",
      "[::1]",    "?",       "#",        ".",       "..",          "%2e", "%2E.",   "%",
      "%41",      "%zz",     "a",        "B",       "0",           "09",  "0x1F",   "255",
      "256",      "1.2.3.4", "xn--",     "xn--tda", "ü",           "ß",   "\u3002", "\u200D",
      "\u0661",   " ",       "\t",       "\n",      "\x01",        "^",   "|",      "'",
      "\"",       "<",       "`",        "{",       "~",           "_",   "-",      "localhost",
      "C:",       "c|",      "user:pw@", "host",    "example.com", "80",  "65535",  "99999",
      "\xe2\x80", "\x7f",    "$",        "&",       "=",           ";"};
  std::mt19937 random(20240611);
  std::vector<std::string> out;
  for (int i = 0; i < 3000; ++i) {
    std::string text = schemes[random() % schemes.size()];
    const auto count = 1 + random() % 9;
    for (std::uint32_t j = 0; j < count; ++j) text += pieces[random() % pieces.size()];
    out.push_back(std::move(text));
  }
  return out;
}

std::string whatwg_url_package() { return test::peer_path("whatwg-url/node_modules/whatwg-url"); }

std::optional<std::vector<std::optional<std::string>>> oracle(
    const std::vector<std::string>& inputs) {
  const std::string dir = VELMOR_SOURCE_DIR;
  // The package reads text: invalid UTF-8 goes to it as U+FFFD, the way the parser here reads it.
  auto texts = nlohmann::json::array();
  for (const auto& input : inputs) texts.push_back(utf8::lossy(input));
  const auto body = texts.dump();
  test::ProcessOptions options;
  options.env = test::base_env();
  options.stdin_text = body;
  auto result = test::run_process(
      {"node", dir + "/tests/support/whatwg_url_oracle.js", whatwg_url_package()}, options);
  if (result.exit_code != 0) {
    ADD_FAILURE() << "oracle failed: " << result.err;
    return std::nullopt;
  }
  std::vector<std::optional<std::string>> answers;
  for (const auto& answer : nlohmann::json::parse(result.out)) {
    answers.push_back(answer.is_null() ? std::nullopt
                                       : std::optional<std::string>(answer.get<std::string>()));
  }
  return answers;
}

TEST(WhatwgUrl, AgreesWithTheReferencePackage) {
  VELMOR_NEED_PEER(std::filesystem::exists(whatwg_url_package()), "whatwg-url");
  auto inputs = kCases;
  const auto generated = generated_cases();
  inputs.insert(inputs.end(), generated.begin(), generated.end());
  const auto expected = oracle(inputs);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), inputs.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size() && mismatches < 20; ++i) {
    const auto ours = href(inputs[i]);
    if (ours != (*expected)[i]) {
      ++mismatches;
      ADD_FAILURE() << "input " << nlohmann::json(utf8::lossy(inputs[i])).dump()
                    << "\n  ours:      " << ours.value_or("<failure>")
                    << "\n  reference: " << (*expected)[i].value_or("<failure>");
    }
  }
}

// A few fixed answers, so the parser is checked where node or the package is missing too.
TEST(WhatwgUrl, KnownSerialisations) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"HTTPS://u:p@Example.COM:443/a/../b?q#f", "https://u:p@example.com/b?q#f"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://ü.de/", "http://xn--tda.de/"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"mailto:a b ?q", "mailto:a b%20?q"},
      {"foo:/.//x", "foo:/.//x"},
      {"http://1.2.3.256/", std::nullopt},
      {"example.com/path", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(href(input), expected) << input;
}

}  // namespace
}  // namespace velmor::support::whatwg_url
