/*
 * Holds the compile-time constants for the look of the window, plus the lookup of command labels.
 */
#pragma once
// Names, texts, colours and fonts that the window's parts share.

#include <string>
#include <string_view>
#include <utility>


namespace velanto {

inline constexpr char APP_NAME[] = "弦汐 Velanto 被控端";
inline constexpr int POLL_MS = 60;

// The groups repeat values on purpose of use, not by reference: the green stands in COLOR_READY,
// COLOR_UPDATE_READY and COLOR_GREEN, so a new shade must be entered in each.
inline constexpr char COLOR_READY[] = "#1a9e55";
inline constexpr char COLOR_READY_ON[] = "#8a93a6";
inline constexpr char COLOR_UPDATE_IDLE[] = "#8a93a6";
inline constexpr char COLOR_UPDATE_READY[] = "#1a9e55";
inline constexpr char COLOR_UPDATE_WARN[] = "#d98a00";
inline constexpr char COLOR_UPDATE_BUSY[] = "#b02a2a";

inline constexpr char COLOR_GREEN[] = "#1a9e55";
inline constexpr char COLOR_AMBER[] = "#d98a00";
inline constexpr char COLOR_RED[] = "#b02a2a";
inline constexpr char COLOR_DARK[] = "#1c2333";

inline constexpr char PANEL_BG[] = "#16213e";
// A short form: text_colour() returns names as #rrggbb, so compare colours as QColor, not as
// strings.
inline constexpr char PANEL_FG[] = "#fff";
inline constexpr char PANEL_COUNT_FG[] = "#ffd166";
inline constexpr char PANEL_OK_FG[] = "#7ff0b0";
inline constexpr char PANEL_BAD_FG[] = "#ffb4b4";

// family is a UTF-8 string that is not owned; it must outlive the FontSpec, as the literals below
// do. make_font() treats the exact name Consolas as monospaced.
struct FontSpec {
    const char* family;
    int point_size;
    bool bold;
};

inline constexpr FontSpec UI_FONT_LARGE{"Microsoft YaHei UI", 20, true};
inline constexpr FontSpec UI_FONT{"Microsoft YaHei UI", 10, false};
inline constexpr FontSpec COUNTDOWN_FONT{"Consolas", 28, true};
inline constexpr FontSpec READY_FONT{"Microsoft YaHei UI", 14, true};
inline constexpr FontSpec RUN_LOG_FONT{"Consolas", 9, false};
inline constexpr FontSpec PANEL_STATUS_FONT{"Microsoft YaHei UI", 11, true};
inline constexpr FontSpec PANEL_COUNT_FONT{"Consolas", 18, true};

// A command's name as the countdown and the run log show it; empty for an unknown one.
std::string command_text(std::string_view command);

}  // namespace velanto
