/*
 * Loads and saves two boolean switches in a GLib key file. Reading starts from the defaults,
 * overlays each sound value and, when something was damaged, passes the result to the writer. The
 * writer builds a new key file from the settings alone, so comments and other keys in the old file
 * do not survive a save or a repair.
 */
#include "platform/settings_file.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <memory>

namespace hourglade {

namespace {

constexpr const char* kGroup = "Switches";
constexpr const char* kStartAtLogin = "start-at-login";
constexpr const char* kRemindToTrack = "remind-to-track";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The switch's value; the default when the key is missing. A value that is there but is no
// boolean makes `damaged` true.
bool read_switch(GKeyFile* file, const char* key, bool fallback, bool& damaged) {
  // A missing group also counts as a missing key, and neither marks the file as damaged.
  if (!g_key_file_has_key(file, kGroup, key, nullptr)) return fallback;
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
  // The getter returns FALSE on failure too, so only the error tells a bad value from a real
  // false.
  if (error != nullptr) {
    g_error_free(error);
    damaged = true;
    return fallback;
  }
  return value != FALSE;
}

}  // namespace

std::string settings_file_path() {
  gchar* path = g_build_filename(g_get_user_config_dir(), "hourglade", "settings.ini", nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

SettingsRead read_settings(const std::string& path) {
  SettingsRead read;
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    // A file that does not exist is normal and is not created here; any other load failure leaves
    // the defaults and leads to a rewrite.
    const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    g_error_free(error);
    if (missing) return read;
    read.repaired = true;
  } else {
    const DailySettings defaults;
    // Each switch is judged alone: with start-at-login=maybe and remind-to-track=true, the result
    // is false and true, and both are written back.
    read.settings.start_at_login =
        read_switch(file.get(), kStartAtLogin, defaults.start_at_login, read.repaired);
    read.settings.remind_to_track =
        read_switch(file.get(), kRemindToTrack, defaults.remind_to_track, read.repaired);
  }
  if (read.repaired) {
    if (auto written = write_settings(path, read.settings); !written) {
      std::fprintf(stderr, "settings file could not be repaired: %s\n", written.error().c_str());
    }
  }
  return read;
}

Status write_settings(const std::string& path, const DailySettings& settings) {
  gchar* folder = g_path_get_dirname(path.c_str());
  // Succeeds when the folder already exists; folders it creates are open to the user only.
  const int made = g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  if (made != 0) return std::unexpected(Error("settings folder could not be made"));

  KeyFile file(g_key_file_new());
  g_key_file_set_boolean(file.get(), kGroup, kStartAtLogin, settings.start_at_login);
  g_key_file_set_boolean(file.get(), kGroup, kRemindToTrack, settings.remind_to_track);
  gsize length = 0;
  gchar* text = g_key_file_to_data(file.get(), &length, nullptr);
  GError* error = nullptr;
  const gboolean saved = g_file_set_contents_full(
      path.c_str(), text, static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT, 0600,
      &error);
  g_free(text);
  if (!saved) {
    // The message is copied into the string before the error that owns it is freed.
    Error message = error != nullptr ? error->message : "settings file could not be written";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace hourglade
