// The "Start at login" entry: written so that desktop-file-validate accepts it for any path the
// program may live at, read as on or off as the desktops' sessions read it, removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/autostart_entry.h"

namespace hourglade {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own and an entry path inside it, and checks how the
// autostart entry is written, read and removed. The writing tests call enable_autostart, then look
// at the file's text and at the validator's verdict; the state tests put ready-made content at the
// same path and ask autostart_enabled. The folder holding the entry is not made in advance, so
// enable_autostart must create it.
class AutostartFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hourglade-autostart-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer; root then copies the
    // resulting path.
    root = mkdtemp(pattern.data());
    entry = (root / "autostart" / "com.hourglade.desktop.desktop").string();
  }
  void TearDown() override { fs::remove_all(root); }
  std::string text() const {
    std::ifstream in(entry);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(const std::string& content) const {
    // An ofstream does not create missing folders, so the parent has to exist before the write.
    fs::create_directories(fs::path(entry).parent_path());
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before a test reads it.
    std::ofstream(entry) << content;
  }
  fs::path root;
  std::string entry;
};

// desktop-file-validate's verdict on the written entry (its output on failure).
::testing::AssertionResult validates(const std::string& path) {
  const std::string out = path + ".validate";
  // Both output streams go to one file beside the entry, so a failure can show what the validator
  // said.
  const std::string command = "desktop-file-validate '" + path + "' >'" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  const std::string said(std::istreambuf_iterator<char>(in), {});
  fs::remove(out);
  // Any output counts as a failure, even with exit status 0, so warnings are caught too.
  if (status == 0 && said.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status << ": " << said;
}

TEST_F(AutostartFolder, OnWritesAValidEntryThatStartsAtLoginAndOffRemovesIt) {
  EXPECT_FALSE(autostart_enabled(entry)) << "off until the user turns it on";
  ASSERT_TRUE(enable_autostart(entry, "/usr/bin/hourglade"));
  EXPECT_TRUE(autostart_enabled(entry));
  EXPECT_TRUE(validates(entry));
  // The newlines on both sides pin the whole line, so nothing may follow the argument.
  EXPECT_NE(text().find("\nExec=/usr/bin/hourglade --at-login\n"), std::string::npos) << text();

  ASSERT_TRUE(enable_autostart(entry, "/usr/bin/hourglade")) << "on twice is on";
  EXPECT_TRUE(autostart_enabled(entry));
  ASSERT_TRUE(disable_autostart(entry));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart_enabled(entry));
  EXPECT_TRUE(disable_autostart(entry)) << "off twice is off";
}

struct PathCase {
  const char* name;
  const char* executable;
  // The expected text after "Exec=", as it stands in the file with its quoting and escapes.
  const char* exec_line;
};

class AutostartPath : public AutostartFolder, public ::testing::WithParamInterface<PathCase> {};

TEST_P(AutostartPath, QuotesTheProgramsPathAsTheSpecificationAsks) {
  ASSERT_TRUE(enable_autostart(entry, GetParam().executable));
  EXPECT_TRUE(validates(entry));
  EXPECT_NE(text().find(std::string("\nExec=") + GetParam().exec_line + "\n"), std::string::npos)
      << text();
}

// Two layers of escaping add up. Quoting puts a backslash before a dollar sign, a quote or a
// backslash, and the entry's string format then doubles each backslash. So "$" is written with two
// backslashes before it, and one backslash in the path becomes four in the file.
INSTANTIATE_TEST_SUITE_P(
    Table, AutostartPath,
    ::testing::Values(
        PathCase{"plain", "/opt/hourglade/bin/hourglade",
                 "/opt/hourglade/bin/hourglade --at-login"},
        PathCase{"space", "/home/ann/My apps/hourglade", "\"/home/ann/My apps/hourglade\" --at-login"},
        PathCase{"dollar_and_quote", "/home/ann/$x\"y/hourglade",
                 "\"/home/ann/\\\\$x\\\\\"y/hourglade\" --at-login"},
        PathCase{"backslash", "/home/ann/a\\b/hourglade",
                 "\"/home/ann/a\\\\\\\\b/hourglade\" --at-login"}),
    [](const auto& p) { return std::string(p.param.name); });

struct StateCase {
  const char* name;
  const char* content;
  bool enabled;
};

class AutostartState : public AutostartFolder, public ::testing::WithParamInterface<StateCase> {};

// The desktops' own startup settings turn an entry off by these keys or remove it.
TEST_P(AutostartState, ReadsTheEntryAsTheSessionDoes) {
  put(GetParam().content);
  EXPECT_EQ(autostart_enabled(entry), GetParam().enabled);
}

// An entry without the GNOME key counts as on, like one where it is true. A file that exists but
// has no entry group counts as off.
INSTANTIATE_TEST_SUITE_P(
    Table, AutostartState,
    ::testing::Values(
        StateCase{"plain", "[Desktop Entry]\nType=Application\nExec=hourglade\n", true},
        StateCase{"hidden", "[Desktop Entry]\nExec=hourglade\nHidden=true\n", false},
        StateCase{"gnome_off", "[Desktop Entry]\nExec=hourglade\nX-GNOME-Autostart-enabled=false\n",
                  false},
        StateCase{"gnome_on", "[Desktop Entry]\nExec=hourglade\nX-GNOME-Autostart-enabled=true\n",
                  true},
        StateCase{"not_an_entry", "garbage\x01", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hourglade
