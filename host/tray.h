// Tray icon, tray menu and the main window's way back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/settings_file.h"
#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kTrayId = "hourglade-tray";

// The tray glyph as a symbolic icon of the theme (icons/hourglade-tray-symbolic.svg).
inline constexpr std::string_view kTrayIconName = "hourglade-tray-symbolic";

// The tray glyph: a 44 x 44 RGBA PNG, every pixel black, the alpha channel draws it.
extern const std::span<const std::uint8_t> kTrayTemplatePng;

// The tray icon's description: id, glyph, tooltip, menu and handlers, as create_tray builds it.
TrayIconSpec tray_icon_spec(Shell& app);

// Creates the menu and the icon with their handlers (setup step 1).
Status create_tray(Shell& app);
// Un-minimises, shows and focuses "main", in that order; any thread; never fails.
void show_main_window(Shell& app);
// For a start at login: waits up to `wait` for a panel to show the tray icon, and shows the
// window when none has by then, so that the user is never left with an app they cannot reach.
// A stop request (the app ending) ends the wait with nothing shown. Runs on a task.
void show_main_window_unless_tray_shows(Shell& app, std::stop_token stop,
                                        std::chrono::milliseconds wait);
// Sets the tray title from the guarded timer's start (none clears it); any thread.
void update_tray_elapsed(Shell& app, std::optional<std::int64_t> started_at_ms);
// The title for a start and "now" (both ms since the epoch): " H:MM", or none.
std::optional<std::string> tray_title(std::optional<std::int64_t> started_at_ms,
                                      std::optional<std::int64_t> now_ms);
void handle_tray_menu_event(Shell& app, std::string_view item_id);
// Ticks the menu's check items as the switches stand; any thread.
void show_switches_in_tray(Shell& app, const DailySettings& settings);
// Turns a switch ("start-at-login", "remind-to-track") the other way, as it stands now.
void flip_switch(Shell& app, std::string_view id);
void handle_tray_click(Shell& app, const TrayClickEvent& event);

}  // namespace hourglade
