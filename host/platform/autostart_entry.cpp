/*
 * Builds, reads, writes and removes the desktop entry that starts the program at login. Enabling
 * composes the text, with the executable escaped for its Exec line, and replaces the file; the
 * enabled check parses that file again through GLib's key file reader. Nothing is cached between
 * calls, so the file on disk is the only state.
 */
#include "platform/autostart_entry.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace hourglade {

namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

}  // namespace

std::string autostart_entry_path(std::string_view desktop_file_name) {
  // g_build_filename needs null-terminated strings, which a string_view does not promise.
  const std::string name(desktop_file_name);
  gchar* path = g_build_filename(g_get_user_config_dir(), "autostart", name.c_str(), nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

// Works in two passes, quoting first and key file escaping second; the order matters because the
// second pass must also double the backslashes that the first one added. For example, /opt/a$b
// becomes "/opt/a\$b" and then "/opt/a\\$b". An empty argument becomes a pair of quotes, so it
// still counts as an argument.
std::string exec_argument(std::string_view argument) {
  // Reserved characters make the argument a quoted one; inside quotes ", `, $ and \ take a
  // backslash. The key file's own escaping then doubles every backslash.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.find_first_of(kReserved) == std::string_view::npos && !argument.empty()) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += "\\\\";
    else escaped += c;
  }
  return escaped;
}

std::string autostart_entry_text(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Hourglade\n"
         "Comment=Hourglade menu-bar time tracking\n"
         "Exec=" + exec_argument(executable) + " " + std::string(kAtLoginFlag) + "\n"
         "Icon=com.hourglade.desktop\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const std::string& path) {
  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  // A missing or unparsable file counts as off.
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  // A key that is missing or not a boolean leaves the entry on, as the sessions read it.
  const auto flag = [&](const char* key, bool fallback) {
    GError* error = nullptr;
    // GLib returns FALSE for a failed lookup too, so only the error tells a stored false from a
    // missing key.
    const gboolean value = g_key_file_get_boolean(file.get(), kGroup, key, &error);
    if (error != nullptr) {
      g_error_free(error);
      return fallback;
    }
    return value != FALSE;
  };
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

Status enable_autostart(const std::string& path, std::string_view executable) {
  gchar* folder = g_path_get_dirname(path.c_str());
  // Succeeds when the folder already exists; folders it creates are open to the user alone.
  const int made = g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  if (made != 0) return std::unexpected(Error("autostart folder could not be made"));
  const std::string text = autostart_entry_text(executable);
  GError* error = nullptr;
  // The consistent mode leaves either the old or the new entry after a crash, not a mixture.
  // Replacing the whole file also drops a Hidden=true left by a desktop.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    Error message = error != nullptr ? error->message : "autostart entry could not be written";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

Status disable_autostart(const std::string& path) {
  // An entry that is already gone is the wanted result, so turning the switch off twice succeeds.
  if (g_remove(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error("autostart entry could not be removed: ") +
                           std::strerror(errno));
  }
  return {};
}

}  // namespace hourglade
