#pragma once
// The program's local state: the program folder and the user folder, the settings file
// with its "audio" section, files older versions kept beside the program, the one program
// logger and the crash reporter. A file problem never raises here: unreadable reads as
// empty, a failed write answers false or an empty path.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "numbra/support/json.h"

namespace numbra {

using Path = std::filesystem::path;

inline constexpr std::string_view APP_NAME = "numbra";
inline constexpr std::string_view SETTINGS_NAME = "settings.json";
inline constexpr std::string_view LOG_NAME = "numbra.log";
inline constexpr std::string_view CRASH_LOG_NAME = "crash.log";
inline constexpr std::string_view AUTOSAVE_DIR_NAME = "autosave";
inline constexpr std::string_view AUTOSAVE_NAME = "draft.json";
// Beside the user's draft: the program folder's old draft has been taken over once.
inline constexpr std::string_view LEGACY_DRAFT_MARKER_NAME = "legacy-draft-migrated";
inline constexpr std::string_view USER_DIR_ENV = "NUMBRA_USER_DIR";
inline constexpr std::string_view LOGGER_NAME = "numbra";
inline constexpr std::string_view AUDIO_LOGGER_NAME = "numbra.audio";
inline constexpr std::string_view AUDIO_PREFS_KEY = "audio";
inline constexpr std::size_t LOG_MAX_BYTES = 1048576;
inline constexpr int LOG_BACKUP_COUNT = 3;

// ---- folders (recomputed on every call) -------------------------------------------------

// True for an installed copy of the program; false for the executable inside the build
// tree it was built in, which then runs "from source" with the source tree as its folder.
bool is_frozen();
// The program folder, which holds "score" and "image".
Path app_dir();
Path score_dir();
Path image_dir();
// NUMBRA_USER_DIR (made absolute), else $APPDATA/numbra, else ~/.config/numbra.
Path user_config_dir();
// Creates the user folder with its parents (failures ignored) and returns it.
Path ensure_user_dir();
Path settings_path();
Path autosave_dir();
Path autosave_path();
Path crash_log_path();
Path log_path();

// ---- settings file ----------------------------------------------------------------------

// The settings object; an empty object when the file is missing or cannot be read as a
// UTF-8 JSON object (a leading byte-order mark is allowed).
json::Json load_settings();
// Writes the whole map through a temporary file of its own and an atomic rename. A file there that
// cannot be read is first kept as "settings.json.bad" (or ".bad.2", ...) so that nothing
// the user had is lost. False on any file-system failure, the old file left as it was.
bool save_settings(const json::Json& data);

// True when a settings file is there but cannot be read (the preferences are the defaults).
bool settings_unreadable();
// Renames a file of the program's own state that cannot be read to the first free
// "<name>.bad" (".bad.2", ...), never over an earlier one. The new path; empty on failure.
Path keep_aside(const Path& path);

// Writes a file of the program's own state (settings, the draft, a migrated copy) atomically;
// false on failure. After a success the fixed "<name>.tmp" that older versions wrote through
// goes too: in these folders no user names a file, unlike where scores and images go.
bool write_state_file(const std::filesystem::path& target, std::string_view bytes);

// The seven audio keys, each cleaned on its own (a bad value falls back to its default).
json::Json clean_audio_prefs(const json::Json& value);
json::Json audio_prefs();
// Lays the changes over the cleaned section, cleans again and writes only when something
// changed; the other top-level keys are written back as read.
bool update_audio_prefs(const json::Json& changes);
// The remembered recording folder when it still exists, else "".
std::string audio_last_dir();
// Remembers the folder of a recording (or the folder itself); false when there is none.
bool remember_audio_dir(const Path& path);

// ---- migration --------------------------------------------------------------------------

// Copies "settings.json" and "autosave/draft.json" from the program folder into the user
// folder, each only when the user folder lacks it; the draft only once (a marker beside
// the user's draft remembers it). Returns the labels of what was copied.
std::vector<std::string> migrate_legacy_state();

namespace detail {
// The same between two given folders.
std::vector<std::string> migrate_legacy_state(const Path& old_dir, const Path& user_dir);
}  // namespace detail

// ---- logging ----------------------------------------------------------------------------

// "2026-05-01 12:00:00,123 INFO numbra: message"
std::unique_ptr<spdlog::formatter> make_log_formatter();

// The program logger "numbra" and its child "numbra.audio"; both exist before
// setup_logging (records then reach no handler) and live for the whole process.
std::shared_ptr<spdlog::logger> logger();
std::shared_ptr<spdlog::logger> audio_logger();

// Sets the level, attaches the rotating "numbra.log" in the user folder (once per path) and,
// when a standard error stream exists, one console handler. Returns the logger.
std::shared_ptr<spdlog::logger> setup_logging(spdlog::level::level_enum level = spdlog::level::info);

// Handlers of both loggers, which can be added and removed at any time from any thread
// (the Tk shell adds a status-bar handler for warnings; give it its own level).
void add_log_handler(std::shared_ptr<spdlog::sinks::sink> handler);
void remove_log_handler(const std::shared_ptr<spdlog::sinks::sink>& handler);
std::vector<std::shared_ptr<spdlog::sinks::sink>> log_handlers();

// Logs the message followed by the stack text on the next lines.
void log_with_stack(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
                    std::string_view stack);

// ---- errors and crash reports -----------------------------------------------------------

// The error's own text (what() of a std::exception, a fixed text for anything else).
std::string exception_message(const std::exception_ptr& error);
// The stack at the caller (most recent call last), then "<type>: <message>", ending with
// a line break. Call it where the error was caught.
std::string format_exception(const std::exception_ptr& error);

// Appends one block to "crash.log"; returns its path, or "" on a file-system failure.
std::string write_crash_log(const std::exception_ptr& error,
                            std::optional<std::string> stack = std::nullopt);
// Prints, records and logs an error that escaped the command line or a shell. Returns 1.
int report_crash(const std::exception_ptr& error = std::current_exception());

// Whether the process has the standard stream with this descriptor (0, 1 or 2).
bool stream_exists(int fd);

// User folder, migration, logging; may be called any number of times.
void bootstrap();

}  // namespace numbra
