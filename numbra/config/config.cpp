/*
 * Finds the program, score, image and per-user folders, reads and writes the JSON settings file,
 * cleans the audio preferences kept in it, and moves state from the program folder into the user
 * folder. Every per-user path derives from user_config_dir, which takes USER_DIR_ENV first, then
 * APPDATA, then ~/.config. Settings are read from disk again on each call; saving first moves an
 * unreadable file aside under a ".bad" name so it is not overwritten, then writes atomically.
 * bootstrap creates the user folder and migrates before logging is set up, and logs what it
 * migrated afterwards.
 */
#include "numbra/config/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "numbra/config/config_internal.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"
#include "numbra/config/version.h"

#ifndef NUMBRA_SOURCE_DIR
// Without the build-time folders, is_frozen is true and the program folder is taken from the
// executable.
#define NUMBRA_SOURCE_DIR ""
#endif
#ifndef NUMBRA_BINARY_DIR
#define NUMBRA_BINARY_DIR ""
#endif

namespace fs = std::filesystem;

namespace numbra {

// Falls back to p itself when the absolute path cannot be formed. A trailing slash is dropped:
// "a/b/" becomes "a/b"; a root such as "/" has no relative part and is kept.
Path detail::absolute_normal(const Path& p) {
  std::error_code ec;
  Path a = fs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

namespace {

using detail::absolute_normal;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME first, then the passwd entry of the current user, and "/" as a last resort.
Path home_dir() {
  const std::string home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace

// ---- folders ----------------------------------------------------------------------------

bool is_frozen() {
  // A development run is recognised only when the executable sits directly in the build folder and
  // the source folder has a "numbra" subfolder; an empty executable, build or source path always
  // counts as packaged.
  const Path exe = files::executable_path();
  const Path build = NUMBRA_BINARY_DIR;
  const Path source = NUMBRA_SOURCE_DIR;
  if (exe.empty() || build.empty() || source.empty()) return true;
  std::error_code ec;
  const bool in_build_tree = exe.parent_path().lexically_normal() == build.lexically_normal();
  return !(in_build_tree && fs::is_directory(source / "numbra", ec));
}

// In a development run the source folder; otherwise the executable's folder, or the working folder
// when the executable path is unknown.
Path app_dir() {
  if (!is_frozen()) return absolute_normal(NUMBRA_SOURCE_DIR);
  const Path exe = files::executable_path();
  return exe.empty() ? absolute_normal(".") : exe.parent_path();
}

Path score_dir() { return app_dir() / "score"; }
Path image_dir() { return app_dir() / "image"; }

Path user_config_dir() {
  const std::string custom = env(std::string(USER_DIR_ENV).c_str());
  if (!custom.empty()) return absolute_normal(custom);
  const std::string appdata = env("APPDATA");
  if (!appdata.empty()) return Path(appdata) / APP_NAME;
  return home_dir() / ".config" / APP_NAME;
}

// Errors from creating the folder are ignored; later writes report their own failure.
Path ensure_user_dir() {
  const Path dir = user_config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Path settings_path() { return user_config_dir() / SETTINGS_NAME; }
Path autosave_dir() { return user_config_dir() / AUTOSAVE_DIR_NAME; }
Path autosave_path() { return autosave_dir() / AUTOSAVE_NAME; }
Path crash_log_path() { return user_config_dir() / CRASH_LOG_NAME; }
Path log_path() { return user_config_dir() / LOG_NAME; }

// ---- settings file ----------------------------------------------------------------------

namespace {

enum class FileState { missing, ok, unreadable };

struct SettingsRead {
  FileState state = FileState::missing;
  json::Json data = json::Json::object();
};

// symlink_status makes a dangling link count as present rather than missing. A present file is
// "unreadable" unless its bytes can be read, it is not a folder, and after an optional UTF-8
// byte-order mark it is valid UTF-8 holding a JSON object. data stays an empty object unless the
// state is ok.
SettingsRead read_settings_file(const Path& path) {
  SettingsRead out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  out.state = FileState::unreadable;
  auto bytes = files::read_bytes(path);
  if (!bytes || fs::is_directory(path, ec)) return out;
  std::string_view text = *bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!text::is_valid_utf8(text)) return out;
  try {
    json::Json data = json::loads(text);
    if (!data.is_object()) return out;
    out.data = std::move(data);
    out.state = FileState::ok;
  } catch (const Error&) {
  }
  return out;
}

// Moves an unreadable settings file aside under the first free ".bad" name.
bool keep_unreadable(const Path& path) {
  // False when no free name was found or the move failed; save_settings then refuses to write.
  const Path bad = keep_aside(path);
  if (bad.empty()) return false;
  logger()->warn("设置文件读不出来，原文件已另存为 {}", bad.string());
  return true;
}

}  // namespace

// Tries ".bad", ".bad.2", up to ".bad.999". A hard link plus unlink moves the file without
// replacing a name that appeared in the meantime; if the unlink fails the link is removed again.
// On other link errors a rename is used. An empty path means nothing was moved.
Path keep_aside(const Path& path) {
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    Path bad = path;
    bad += n == 1 ? std::string(".bad") : fmt::format(".bad.{}", n);
    if (fs::exists(fs::symlink_status(bad, ec))) continue;
    // A link never replaces a name that came meanwhile; where the file system has none,
    // the rename checked just before has to do.
    if (::link(path.c_str(), bad.c_str()) == 0) {
      if (::unlink(path.c_str()) == 0) return bad;
      ::unlink(bad.c_str());
      return {};
    }
    if (errno == EEXIST) continue;
    fs::rename(path, bad, ec);
    return ec ? Path() : bad;
  }
  return {};
}

// Each call reads the file again; nothing is cached.
bool settings_unreadable() { return read_settings_file(settings_path()).state == FileState::unreadable; }

json::Json load_settings() { return read_settings_file(settings_path()).data; }

// The user folder is created, the data serialised, and an unreadable file moved aside before the
// atomic write; any failure returns false and leaves the existing file in place.
bool save_settings(const json::Json& data) {
  ensure_user_dir();
  const Path target = settings_path();
  std::string text;
  try {
    text = json::dumps(data);
  } catch (const Error&) {
    return false;
  }
  if (read_settings_file(target).state == FileState::unreadable && !keep_unreadable(target))
    return false;
  return write_state_file(target, text);
}

// After an atomic write, a leftover "<target>.tmp" is removed only when it is a regular file, not
// a link; a failed removal does not change the result.
bool write_state_file(const std::filesystem::path& target, std::string_view bytes) {
  if (!files::write_atomic(target, bytes)) return false;
  std::filesystem::path legacy = target;
  legacy += ".tmp";
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(legacy, ec))) std::filesystem::remove(legacy, ec);
  return true;
}

namespace {

bool is_real_number(const json::Json& v) { return v.is_number(); }  // booleans are not numbers

json::Json audio_defaults() {
  return json::Json{{"last_dir", ""},          {"grid", 0.5},        {"engine", ""},
                    {"range", "auto"},         {"measures_per_line", 4},
                    {"beat_shift", 0.0},       {"trim_intro", true}};
}

}  // namespace

// Each key is checked on its own; a missing or invalid value keeps its default and unknown keys
// are dropped. Example: beat_shift 2.0 is kept while 2.5 or 4 gives 0.0; measures_per_line 4.0 is
// rejected because only JSON integers pass.
json::Json clean_audio_prefs(const json::Json& value) {
  json::Json out = audio_defaults();
  if (!value.is_object()) return out;
  if (auto it = value.find("last_dir"); it != value.end() && it->is_string())
    out["last_dir"] = text::strip(it->get_ref<const std::string&>());
  if (auto it = value.find("grid"); it != value.end() && is_real_number(*it)) {
    const double g = it->get<double>();
    if (g == 0.5 || g == 0.25) out["grid"] = g;
  }
  if (auto it = value.find("engine"); it != value.end() && it->is_string()) {
    const std::string e = text::lower_ascii(text::strip(it->get_ref<const std::string&>()));
    if (e == "light" || e == "keyvane") out["engine"] = e;
  }
  if (auto it = value.find("range"); it != value.end() && it->is_string()) {
    const std::string r = text::strip(it->get_ref<const std::string&>());
    if (r == "auto" || r == "vocal" || r == "instrument" || r == "high") out["range"] = r;
  }
  if (auto it = value.find("measures_per_line"); it != value.end() && it->is_number_integer()) {
    const auto m = it->get<std::int64_t>();
    if (m == 2 || m == 4 || m == 8) out["measures_per_line"] = static_cast<int>(m);
  }
  if (auto it = value.find("beat_shift"); it != value.end() && is_real_number(*it)) {
    const double s = it->get<double>();
    if (s == std::round(s) && s >= -3 && s <= 3) out["beat_shift"] = s;
  }
  if (auto it = value.find("trim_intro"); it != value.end() && it->is_boolean())
    out["trim_intro"] = it->get<bool>();
  return out;
}

json::Json audio_prefs() {
  const json::Json data = load_settings();
  auto it = data.find(AUDIO_PREFS_KEY);
  return clean_audio_prefs(it == data.end() ? json::Json() : *it);
}

// Changes are merged on top of the cleaned current prefs and cleaned again, so an invalid change
// resets that key to its default rather than keeping the old value. When nothing changes the file
// is not written and the result is true.
bool update_audio_prefs(const json::Json& changes) {
  json::Json data = load_settings();
  auto it = data.find(AUDIO_PREFS_KEY);
  const json::Json current = clean_audio_prefs(it == data.end() ? json::Json() : *it);
  json::Json merged = current;
  if (changes.is_object())
    for (const auto& [key, value] : changes.items()) merged[key] = value;
  const json::Json cleaned = clean_audio_prefs(merged);
  if (cleaned == current) return true;
  data[std::string(AUDIO_PREFS_KEY)] = cleaned;
  return save_settings(data);
}

// A remembered folder that no longer exists gives "".
std::string audio_last_dir() {
  const std::string dir = audio_prefs()["last_dir"].get<std::string>();
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
  return "";
}

// A file path remembers its parent folder. Nothing is written when that folder is already
// remembered.
bool remember_audio_dir(const Path& path) {
  if (path.empty()) return false;
  const Path abs = absolute_normal(path);
  std::error_code ec;
  const Path folder = fs::is_directory(abs, ec) ? abs : abs.parent_path();
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  if (audio_prefs()["last_dir"].get<std::string>() == folder.string()) return true;
  return update_audio_prefs(json::Json{{"last_dir", folder.string()}});
}

// ---- migration --------------------------------------------------------------------------

namespace detail {

// For each of the settings file and the autosave draft, a missing source or an existing done
// marker skips it. An existing destination counts as done without copying. Only copied labels are
// returned.
std::vector<std::string> migrate_legacy_state(const Path& old_dir, const Path& user_dir) {
  std::error_code ec;
  fs::create_directories(user_dir, ec);
  struct Pair {
    Path from, to;
    const char* label;
    // Set for a file that is taken over only once: the user's copy is deleted on a clean
    // exit, and copying the old one again would offer the same stale draft at every start.
    std::optional<Path> done_marker;
  };
  const Pair pairs[] = {
      {old_dir / SETTINGS_NAME, user_dir / SETTINGS_NAME, "settings.json", std::nullopt},
      {old_dir / AUTOSAVE_DIR_NAME / AUTOSAVE_NAME, user_dir / AUTOSAVE_DIR_NAME / AUTOSAVE_NAME,
       "autosave/draft.json", user_dir / AUTOSAVE_DIR_NAME / LEGACY_DRAFT_MARKER_NAME},
  };
  std::vector<std::string> copied;
  for (const Pair& p : pairs) {
    if (!fs::is_regular_file(p.from, ec)) continue;
    if (p.done_marker && fs::exists(fs::symlink_status(*p.done_marker, ec))) continue;
    bool done = fs::exists(fs::symlink_status(p.to, ec));
    if (!done) {
      // Through a ".tmp" sibling: a copy cut short never counts as the migrated file.
      const auto bytes = files::read_bytes(p.from);
      done = bytes && write_state_file(p.to, *bytes);
      if (done) copied.emplace_back(p.label);
    }
    // Once the user folder has its own copy the old file is superseded for good.
    if (done && p.done_marker) write_state_file(*p.done_marker, p.from.string() + "\n");
  }
  return copied;
}

}  // namespace detail

// Migrates from the program folder into the user folder, creating the user folder first.
std::vector<std::string> migrate_legacy_state() {
  return detail::migrate_legacy_state(app_dir(), ensure_user_dir());
}

// Migration runs before logging is set up, so what it copied is logged only afterwards.
void bootstrap() {
  ensure_user_dir();
  const std::vector<std::string> copied = migrate_legacy_state();
  setup_logging();
  if (!copied.empty())
    logger()->info("已把 {} 从程序目录搬到 {}", text::join(copied, ", "), user_config_dir().string());
}

}  // namespace numbra
