/*
 * Pins down the rules for the host name, the data name and the state directory, mostly as tables
 * of input and expected result. The host name cases call the parsing and labelling functions
 * directly. The other cases depend on environment variables, so they run in a fixture that clears
 * those variables first and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "startup/data_name.hpp"
#include "startup/host_name.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace velmor::startup {
namespace {

// Counts characters, not bytes. The decode result is dereferenced unchecked, so s must be valid
// UTF-8.
std::size_t chars(const std::string& s) { return support::utf8::decode(s)->size(); }

TEST(HostName, ParseTable) {
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  std::string multibyte_255;
  // Ends up as 510 bytes but 255 characters, so a limit counted in bytes would reject it.
  for (int i = 0; i < 255; ++i) multibyte_255 += e_acute;
  struct Case {
    std::string input;
    std::optional<std::string> result;
  };
  // Surrounding white space is trimmed before the length is judged, including the three-byte em
  // space in the second row. Inside the name, tab, 0x7f and the two-byte control U+0085 are
  // refused, while the no-break space U+00A0 is kept. Literals are split before "b" because a hex
  // escape would otherwise take it as another digit.
  const std::vector<Case> cases = {
      {"  studio  ", "studio"},
      {"\t\n studio\xe2\x80\x83", "studio"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::nullopt},
      {multibyte_255, multibyte_255},
      {multibyte_255 + e_acute, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"a\xc2\x85" "b", std::nullopt},
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host_name(c.input);
    if (c.result) {
      ASSERT_TRUE(parsed) << c.input;
      EXPECT_EQ(*parsed, *c.result);
    } else {
      ASSERT_FALSE(parsed) << c.input;
      EXPECT_EQ(parsed.error().message(),
                "Host name must contain 1\xe2\x80\x93" "255 characters without control characters");
    }
  }
}

TEST(HostName, MachineNameLabels) {
  const std::string long_name(300, 'x');
  // The label is kept whole and the name is cut to fit 255: " (macOS)" takes 8 characters and
  // leaves 247, " (Windows)" takes 10 and leaves 245. A system that is not matched exactly, such
  // as "MacOS", gets no label, so all 255 go to the name.
  EXPECT_EQ(machine_name(long_name, "macos"), std::string(247, 'x') + " (macOS)");
  EXPECT_EQ(machine_name(long_name, "windows"), std::string(245, 'x') + " (Windows)");
  EXPECT_EQ(machine_name(long_name, "linux"), std::string(247, 'x') + " (Linux)");
  EXPECT_EQ(machine_name(long_name, "plan9"), std::string(255, 'x'));
  EXPECT_EQ(machine_name(long_name, "MacOS"), std::string(255, 'x'));
  std::string wide;
  // Each character here is three bytes long, so the result has 255 characters in 749 bytes: 247
  // times 3, plus 8 for the label.
  for (int i = 0; i < 300; ++i) wide += "\xe2\x82\xac";
  EXPECT_EQ(chars(machine_name(wide, "macos")), 255u);
  EXPECT_EQ(chars(machine_name("studio", "linux")), 14u);
}

TEST(HostName, ExplicitOrSystem) {
  EXPECT_EQ(host_name(std::string(" mine ")), "mine");
  // An explicit name that is invalid gives no name at all; it does not fall back to the system's.
  EXPECT_EQ(host_name(std::string("bad\x01")), std::nullopt);
  auto system = support::platform::system_host_name();
  ASSERT_TRUE(system);
  // The expected label is fixed, so this holds on a Linux machine whose own name passes
  // parse_host_name.
  EXPECT_EQ(host_name(std::nullopt), machine_name(*parse_host_name(*system), "linux"));
}

// The environment belongs to the whole process, so a value left behind would leak into later
// tests.
class StateEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VELMOR_DATA_NAME", "VELMOR_RUNTIME_STATE_DIR", "HOME", "XDG_DATA_HOME"}) {
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // survive the change.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"VELMOR_DATA_NAME", "VELMOR_RUNTIME_STATE_DIR", "HOME", "XDG_DATA_HOME"}) {
      unsetenv(name);
    }
    // Only variables that were set have an entry, so the others stay unset after the loop above.
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(StateEnv, DataNameTable) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "VELMOR"},
      {"", "VELMOR"},
      {" \t ", "VELMOR"},
      {"  Velmor-Dev_2.x  ", "Velmor-Dev_2.x"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {".hidden", std::nullopt},
      {"-dash", std::nullopt},
      {"_under", std::nullopt},
      {"inner space", std::nullopt},
      {"a/b", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"bad\xff", "VELMOR"},  // not valid text counts as unset
  };
  for (const auto& c : cases) {
    // A row without a value has to unset the variable, or it would see the previous row's.
    if (c.env) setenv("VELMOR_DATA_NAME", c.env->c_str(), 1); else unsetenv("VELMOR_DATA_NAME");
    auto name = data_name();
    if (c.result) {
      ASSERT_TRUE(name) << *c.env;
      EXPECT_EQ(*name, *c.result);
    } else {
      ASSERT_FALSE(name) << *c.env;
      EXPECT_EQ(name.error().message(),
                "VELMOR_DATA_NAME cannot be used as a directory name: " +
                    std::string(support::utf8::trim(*c.env)));
    }
  }
}

// The steps build on one another: each leaves its variables set for the next, so their order
// matters.
TEST_F(StateEnv, StateDirectoryTable) {
  // Explicit absolute directory: neither the data name nor HOME is consulted.
  setenv("VELMOR_RUNTIME_STATE_DIR", "/srv/state/../x", 1);
  setenv("VELMOR_DATA_NAME", ".bad", 1);
  EXPECT_EQ(runtime_state_directory().value(), std::filesystem::path("/srv/state/../x"));
  // An empty directory counts as set and fails as not absolute, unlike an empty data name, which
  // counts as unset.
  for (const char* relative : {"", "rel/dir"}) {
    setenv("VELMOR_RUNTIME_STATE_DIR", relative, 1);
    EXPECT_EQ(runtime_state_directory().error().message(),
              "Runtime Host state directory must be absolute");
  }
  unsetenv("VELMOR_RUNTIME_STATE_DIR");
  // A bad data name wins over a missing HOME.
  EXPECT_EQ(runtime_state_directory().error().message(),
            "VELMOR_DATA_NAME cannot be used as a directory name: .bad");
  unsetenv("VELMOR_DATA_NAME");
  EXPECT_EQ(runtime_state_directory().error().message(),
            "a platform user-data directory is required for Runtime Host storage");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(runtime_state_directory().value(),
            std::filesystem::path("/home/u/.local/share/VELMOR/runtime-host"));
  // HOME is still set here, so this also shows that an absolute XDG_DATA_HOME comes before it.
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("VELMOR_DATA_NAME", "Studio", 1);
  EXPECT_EQ(runtime_state_directory().value(), std::filesystem::path("/data/Studio/runtime-host"));
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  setenv("XDG_DATA_HOME", "data", 1);
  EXPECT_EQ(runtime_state_directory().value(),
            std::filesystem::path("/home/u/.local/share/Studio/runtime-host"));
}

}  // namespace
}  // namespace velmor::startup
