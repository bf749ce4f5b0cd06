// The switches' key file: what each kind of file reads as, and that a damaged one is written
// again so that the next read finds it sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/settings_file.h"

namespace hourglade {
namespace {

namespace fs = std::filesystem;

// Checks read_settings and write_settings against real files, each test in a temporary folder that
// is removed with the object. The table test puts a case's bytes at the settings path and reads
// them, then reads again where there was content, so a repair made by the first read has to show
// as a sound second one. The "hourglade" subfolder does not exist at first: put() makes it, and
// the write tests leave that to write_settings.
class SettingsFolder {
 public:
  SettingsFolder() {
    std::string pattern = (fs::temp_directory_path() / "hourglade-settings-XXXXXX").string();
    // mkdtemp writes the unique name over the six X characters in place, so it needs the string's
    // own writable buffer.
    root_ = mkdtemp(pattern.data());
  }
  ~SettingsFolder() { fs::remove_all(root_); }
  fs::path root() const { return root_; }
  std::string file() const { return (root_ / "hourglade" / "settings.ini").string(); }
  void put(const std::string& bytes) const {
    // ofstream creates a file but not its parent folders, so the folder has to come first.
    fs::create_directories(root_ / "hourglade");
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the code under test reads it.
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  std::string text() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path root_;
};

struct ReadCase {
  const char* name;
  std::optional<std::string> content;  // none: no file at all
  DailySettings expected;
  // Expected of the first read only; the second must report no repair in every case.
  bool repaired;
};

class SettingsRead_ : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead_, ReadsTheSwitchesAndRepairsADamagedFile) {
  const ReadCase& c = GetParam();
  SettingsFolder folder;
  if (c.content) folder.put(*c.content);

  const SettingsRead read = read_settings(folder.file());
  EXPECT_EQ(read.settings, c.expected);
  EXPECT_EQ(read.repaired, c.repaired);
  if (!c.content) {
    EXPECT_FALSE(fs::exists(folder.file())) << "a missing file stays missing";
  }

  // Whatever the first read found, the file now reads the same, cleanly.
  if (c.content || c.repaired) {
    const SettingsRead again = read_settings(folder.file());
    EXPECT_EQ(again.settings, c.expected);
    EXPECT_FALSE(again.repaired) << folder.text();
  }
}

constexpr DailySettings kOff{};
constexpr DailySettings kBoth{.start_at_login = true, .remind_to_track = true};
constexpr DailySettings kRemindOnly{.start_at_login = false, .remind_to_track = true};

// Missing keys and foreign groups are sound and read as off without a repair. A bad value costs
// only its own switch: with "maybe" for the first, the second still reads true, yet the file
// counts as repaired. The garbage case passes its length because a plain literal would end at its
// zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRead_,
    ::testing::Values(
        ReadCase{"no_file", std::nullopt, kOff, false},
        ReadCase{"empty_file", "", kOff, false},
        ReadCase{"both_on", "[Switches]\nstart-at-login=true\nremind-to-track=true\n", kBoth,
                 false},
        ReadCase{"one_on_other_missing", "[Switches]\nremind-to-track=true\n", kRemindOnly,
                 false},
        ReadCase{"comment_and_other_group",
                 "# mine\n[Elsewhere]\nx=1\n[Switches]\nremind-to-track=true\n", kRemindOnly,
                 false},
        ReadCase{"not_a_key_file", "this is not a key file\n", kOff, true},
        ReadCase{"binary_garbage", std::string("\xff\xfe\x00\x01[Sw\x80", 9), kOff, true},
        ReadCase{"truncated_group", "[Switch", kOff, true},
        ReadCase{"value_not_boolean",
                 "[Switches]\nstart-at-login=maybe\nremind-to-track=true\n", kRemindOnly, true},
        ReadCase{"value_empty", "[Switches]\nstart-at-login=\nremind-to-track=\n", kOff, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SettingsWrite, WritesBothSwitchesAndMakesTheFolder) {
  SettingsFolder folder;
  ASSERT_TRUE(write_settings(folder.file(), kRemindOnly));
  EXPECT_EQ(read_settings(folder.file()).settings, kRemindOnly);
  // The second write goes over an existing file, so both the creating and the replacing path are
  // covered.
  ASSERT_TRUE(write_settings(folder.file(), kBoth));
  EXPECT_EQ(read_settings(folder.file()).settings, kBoth);
  // The mask drops the set-id and sticky bits, leaving the nine access bits to compare: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(fs::status(folder.file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SettingsWrite, AFolderThatCannotBeMadeIsAnErrorAndAReadStillGivesTheDefaults) {
  SettingsFolder folder;
  // The app's folder is taken by a plain file: neither the write nor the repair can succeed.
  std::ofstream((folder.root() / "hourglade").string()) << "x";
  EXPECT_FALSE(write_settings(folder.file(), kBoth));
  const SettingsRead read = read_settings(folder.file());
  EXPECT_EQ(read.settings, kOff);
}

}  // namespace
}  // namespace hourglade
