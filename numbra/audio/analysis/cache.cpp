/*
 * Stores and reuses audio analyses as JSON files, one file per signature. A signature records the
 * recording's absolute path, its size and its modification time in nanoseconds, along with the app
 * and cache versions and every analysis option. The SHA-1 of the signature, with its members
 * sorted, names the file. Loading compares the stored signature, rebuilds the analysis member by
 * member and touches the file. Saving writes atomically and then prunes by age and by count.
 * Failures become a miss or false.
 */
#include "numbra/audio/analysis/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "numbra/config/config.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/format.h"
#include "numbra/support/json.h"
#include "numbra/support/text.h"
#include "numbra/config/version.h"

namespace numbra::audio::cache {

namespace fs = std::filesystem;

namespace {

// One listed cache file: its path, its modification time in seconds (nanoseconds as the fraction)
// and its size in bytes.
struct Listed {
  fs::path path;
  double mtime = 0.0;
  long long size = 0;
};

// Gives wall-clock seconds since the epoch on the same scale as Listed::mtime, so prune can
// subtract the two directly.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Builds one errno-style message from the error number, the system's text for it and the quoted
// path. It serves for both FileNotFoundError and OSError.
std::string os_error_text(int err, const std::string& path) {
  return fmt::format("[Errno {}] {}: {}", err, std::strerror(err), text::repr(path));
}

// Entries by name, with their modification time and size; an unreadable folder lists
// nothing and a name that cannot be examined is skipped.
std::vector<Listed> list_named(bool tmp) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(cache_dir(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (!is_entry_name(name, tmp)) continue;
    struct stat st {};
    // stat follows links. Anything that is not a regular file is left out, such as a folder with
    // an entry-like name.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({it->path(), static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9,
                   static_cast<long long>(st.st_size)});
  }
  return out;
}

// True only when a file was actually removed. A file that is already gone gives false without
// raising.
bool remove_file(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec) && !ec;
}

// Signatures are equal whatever the order of their members.
bool same_signature(const Json& a, const Json& b) {
  return nlohmann::json(a) == nlohmann::json(b);
}

// ---- rebuilding an analysis, member by member with type checks -------------------------

[[noreturn]] void bad(const std::string& name, const char* what) {
  // Every rebuild error goes through here, so the message starts with the member's name. For
  // example, a tonic that is not an integer gives "key.tonic: not an integer".
  throw ValueError(fmt::format("{}: {}", name, what));
}

// A member that is present but null counts as absent. A required member that is missing or null
// raises, so a required lookup never returns null and may be dereferenced.
const Json* member(const Json& obj, const char* name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    if (required) bad(name, "missing");
    return nullptr;
  }
  return &*it;
}

// Any JSON number passes, integers included.
double as_number(const Json& v, const std::string& name) {
  if (!v.is_number()) bad(name, "not a number");
  return v.get<double>();
}

long long as_integer(const Json& v, const std::string& name) {
  if (!v.is_number_integer()) bad(name, "not an integer");
  return v.get<long long>();
}

std::string as_string(const Json& v, const std::string& name) {
  if (!v.is_string()) bad(name, "not a string");
  return v.get<std::string>();
}

bool as_bool(const Json& v, const std::string& name) {
  if (!v.is_boolean()) bad(name, "not a boolean");
  return v.get<bool>();
}

// Tonic, mode, label and key are required. Score is read only when it is present and not null.
KeyCandidate as_key(const Json& v, const std::string& name) {
  if (!v.is_object()) bad(name, "not an object");
  KeyCandidate k;
  k.tonic = static_cast<int>(as_integer(*member(v, "tonic", true), name + ".tonic"));
  k.mode = as_string(*member(v, "mode", true), name + ".mode");
  k.label = as_string(*member(v, "label", true), name + ".label");
  k.key = as_string(*member(v, "key", true), name + ".key");
  if (const Json* s = member(v, "score", false)) k.score = as_number(*s, name + ".score");
  return k;
}

const Json& as_array(const Json& v, const std::string& name) {
  if (!v.is_array()) bad(name, "not an array");
  return v;
}

// Each value must be a number. The error names it as map.key, for example "timings.<key>: not a
// number".
FloatMap as_float_map(const Json& v, const std::string& name) {
  if (!v.is_object()) bad(name, "not an object");
  FloatMap out;
  for (const auto& [k, x] : v.items()) out[k] = as_number(x, name + "." + k);
  return out;
}

}  // namespace

// Unset means the cache is on. Only 0, false, no or off, in any case and with surrounding spaces
// ignored, turn it off.
bool enabled() {
  const auto v = env(CACHE_ENV);
  if (!v) return true;
  const auto word = text::lower_ascii(text::strip(*v));
  return !(word == "0" || word == "false" || word == "no" || word == "off");
}

// A non-blank override is made absolute, and if that fails the trimmed text is used as given.
// Otherwise the folder sits under the user configuration folder.
fs::path cache_dir() {
  if (const auto v = env(CACHE_DIR_ENV)) {
    const auto trimmed = text::strip(*v);
    if (!trimmed.empty()) {
      std::error_code ec;
      auto abs = fs::absolute(fs::path(trimmed), ec);
      return ec ? fs::path(trimmed) : abs;
    }
  }
  return user_config_dir() / CACHE_DIRNAME;
}

// The first 40 characters must be lower-case hex, as key_of produces, and then the suffix is
// checked. With tmp set, the writer's temporaries are also accepted, as files::is_temporary_of
// judges them.
bool is_entry_name(const std::string& name, bool tmp) {
  std::string_view rest(name);
  if (rest.size() < 40) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  rest.remove_prefix(40);
  if (!tmp) return rest == ".json";
  if (rest == ".json.tmp") return true;
  return files::is_temporary_of(name, name.substr(0, 40) + ".json");
}

// The path is made absolute and normal, so two spellings of one file share an entry. Size and
// mtime_ns make any change to the recording a new key. The start and end are rounded to
// milliseconds, so smaller float differences keep the same key, and a missing end is stored as
// null.
Json signature(const std::string& path, const AnalysisOptions& options) {
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(path), ec).lexically_normal();
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError(os_error_text(err, path));
    throw OSError(os_error_text(err, path));
  }
  std::string normal = abs.string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  Json sig = Json::object();
  sig["v"] = CACHE_VERSION;
  sig["app"] = std::string(VERSION);
  sig["path"] = normal;
  sig["size"] = static_cast<long long>(st.st_size);
  // Seconds and nanoseconds are folded into one integer; for example, 12 s and 500 ns give
  // 12000000500.
  sig["mtime_ns"] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  sig["sample_rate"] = options.sample_rate;
  sig["max_seconds"] = static_cast<double>(options.max_seconds);
  sig["bpm_min"] = static_cast<double>(options.bpm_min);
  sig["bpm_max"] = static_cast<double>(options.bpm_max);
  sig["key_candidates"] = options.key_candidates;
  sig["start_seconds"] = fmtx::round_to(options.start_seconds, 3);
  sig["end_seconds"] = options.end_seconds ? Json(fmtx::round_to(*options.end_seconds, 3)) : Json(nullptr);
  return sig;
}

// Sorting first makes the digest independent of the order in which members were inserted. The
// 20-byte SHA-1 digest becomes 40 hex characters, which is the length is_entry_name checks.
std::string key_of(const Json& sig) {
  // Members sorted by name, one line with ", " and ": ", non-ASCII unescaped.
  std::map<std::string, Json> sorted;
  for (const auto& [k, v] : sig.items()) sorted.emplace(k, v);
  Json ordered = Json::object();
  for (const auto& [k, v] : sorted) ordered[k] = v;
  const std::string text = json::dumps(ordered, {.indent = std::nullopt});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

fs::path entry_path(const Json& sig) { return cache_dir() / (key_of(sig) + ".json"); }

// The waveform goes into its own top-level member as two-element arrays, and analysis_from_entry
// reads it back from there.
Json entry_of(const Json& sig, const AudioAnalysis& analysis, double saved_at) {
  Json entry = Json::object();
  entry["signature"] = sig;
  entry["saved_at"] = saved_at;
  entry["analysis"] = analysis.to_dict();
  Json wave = Json::array();
  for (const auto& [lo, hi] : analysis.waveform) wave.push_back(Json::array({lo, hi}));
  entry["waveform"] = std::move(wave);
  return entry;
}

// Required members raise when they are missing, null or of the wrong type. Optional ones that are
// absent or null leave the analysis's defaults. Any exception thrown here makes load_signed delete
// the file.
AudioAnalysis analysis_from_entry(const Json& entry) {
  const Json* ap = member(entry, "analysis", true);
  const Json& a = *ap;
  if (!a.is_object()) bad("analysis", "not an object");
  AudioAnalysis r;
  auto req = [&](const char* name) -> const Json& { return *member(a, name, true); };
  r.path = as_string(req("path"), "path");
  r.duration = as_number(req("duration"), "duration");
  r.source_duration = as_number(req("source_duration"), "source_duration");
  r.truncated = as_bool(req("truncated"), "truncated");
  r.sample_rate = static_cast<int>(as_integer(req("sample_rate"), "sample_rate"));
  r.channels = static_cast<int>(as_integer(req("channels"), "channels"));
  r.tuning_cents = as_number(req("tuning_cents"), "tuning_cents");
  r.tuning_confidence = as_number(req("tuning_confidence"), "tuning_confidence");
  r.key = as_key(req("key"), "key");
  r.key_confidence = as_string(req("key_confidence"), "key_confidence");
  r.key_margin = as_number(req("key_margin"), "key_margin");
  r.bpm = as_number(req("bpm"), "bpm");
  r.bpm_int = static_cast<int>(as_integer(req("bpm_int"), "bpm_int"));
  r.bpm_confidence = as_string(req("bpm_confidence"), "bpm_confidence");
  r.phase_seconds = as_number(req("phase_seconds"), "phase_seconds");
  r.downbeat_seconds = as_number(req("downbeat_seconds"), "downbeat_seconds");
  r.beats = static_cast<int>(as_integer(req("beats"), "beats"));
  r.time_signature = as_string(req("time_signature"), "time_signature");
  r.time_signature_confidence = as_string(req("time_signature_confidence"), "time_signature_confidence");

  if (const Json* v = member(a, "key_candidates", false))
    for (const auto& c : as_array(*v, "key_candidates")) r.key_candidates.push_back(as_key(c, "key_candidates[]"));
  if (const Json* v = member(a, "bpm_candidates", false))
    for (const auto& c : as_array(*v, "bpm_candidates")) r.bpm_candidates.push_back(as_number(c, "bpm_candidates[]"));
  if (const Json* v = member(a, "accent_bpm", false)) r.accent_bpm = as_number(*v, "accent_bpm");
  if (const Json* v = member(a, "time_signature_evidence", false))
    r.time_signature_evidence = as_float_map(*v, "time_signature_evidence");
  if (const Json* v = member(a, "loudness_cv", false)) r.loudness_cv = as_number(*v, "loudness_cv");
  if (const Json* v = member(a, "start_seconds", false)) r.start_seconds = as_number(*v, "start_seconds");
  if (const Json* v = member(a, "end_seconds", false)) r.end_seconds = as_number(*v, "end_seconds");
  if (const Json* v = member(a, "warnings", false))
    for (const auto& w : as_array(*v, "warnings")) r.warnings.push_back(as_string(w, "warnings[]"));
  if (const Json* v = member(a, "timings", false)) r.timings = as_float_map(*v, "timings");
  if (const Json* v = member(a, "raw", false)) {
    if (!v->is_object()) bad("raw", "not an object");
    r.raw = *v;
  }
  if (const Json* v = member(entry, "waveform", false))
    for (const auto& pair : as_array(*v, "waveform")) {
      if (!pair.is_array() || pair.size() != 2) bad("waveform", "not a pair");
      r.waveform.emplace_back(as_number(pair[0], "waveform[]"), as_number(pair[1], "waveform[]"));
    }
  return r;
}

// A file that cannot be read or parsed, or whose analysis fails to rebuild, is deleted so a later
// save can replace it. A non-object entry or a different signature is only a miss.
std::optional<AudioAnalysis> load_signed(const Json& sig, const std::string& path) {
  if (!enabled()) return std::nullopt;
  const fs::path file = entry_path(sig);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  Json entry;
  {
    const auto bytes = files::read_bytes(file);
    try {
      if (!bytes) throw ValueError("unreadable");
      entry = json::loads(*bytes);
    } catch (const std::exception& e) {
      audio_logger()->debug("音频缓存读不动（{}），丢弃：{}", file.string(), e.what());
      remove_file(file);
      return std::nullopt;
    }
  }
  // Another signature (a copied file): a miss, and the file stays.
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("signature");
  if (it == entry.end() || !same_signature(*it, sig)) return std::nullopt;
  AudioAnalysis result;
  try {
    result = analysis_from_entry(entry);
  } catch (const std::exception& e) {
    audio_logger()->debug("音频缓存读不动（{}），丢弃：{}", file.string(), e.what());
    remove_file(file);
    return std::nullopt;
  }
  // Used now: the age and count limits remove the least recently used entries.
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  audio_logger()->info("音频缓存命中：{}", fs::path(path).filename().string());
  return result;
}

// A recording that cannot be examined is a silent miss: nothing is logged and nothing is raised.
std::optional<AudioAnalysis> load(const std::string& path, const AnalysisOptions& options) {
  if (!enabled()) return std::nullopt;
  Json sig;
  try {
    sig = signature(path, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return load_signed(sig, path);
}

// The folder is created on demand. A failure to create it, serialise the entry or write it is
// logged at debug level and answers false. Pruning runs only after a successful write.
bool save_signed(const Json& sig, const AudioAnalysis& analysis) {
  if (!enabled()) return false;
  try {
    const fs::path file = entry_path(sig);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw OSError(fmt::format("{}：{}", system_error_text(ec.value()), file.parent_path().string()));
    const std::string text = json::dumps(entry_of(sig, analysis, now_seconds()), {.indent = std::nullopt});
    if (!files::write_atomic(file, text)) throw OSError(fmt::format("写不进 {}", file.string()));
  } catch (const std::exception& e) {
    audio_logger()->debug("音频缓存写不进去：{}", e.what());
    return false;
  }
  prune();
  return true;
}

bool save(const std::string& path, const AnalysisOptions& options, const AudioAnalysis& analysis) {
  if (!enabled()) return false;
  Json sig;
  try {
    sig = signature(path, options);
  } catch (const std::exception& e) {
    audio_logger()->debug("音频缓存写不进去：{}", e.what());
    return false;
  }
  return save_signed(sig, analysis);
}

// Works in two passes. First every entry older than MAX_AGE_SECONDS is deleted. Then the folder is
// listed again, and if more than MAX_ENTRIES remain the oldest by modification time go first; for
// example, 53 fresh entries lose their 3 oldest.
int prune(std::optional<double> now) {
  const double t = now.value_or(now_seconds());
  int removed = 0;
  for (const auto& e : list_named(false))
    if (t - e.mtime > MAX_AGE_SECONDS) {
      remove_file(e.path);
      ++removed;
    }
  std::vector<Listed> kept;
  for (const auto& e : list_named(false))
    if (t - e.mtime <= MAX_AGE_SECONDS) kept.push_back(e);
  if (static_cast<int>(kept.size()) > MAX_ENTRIES) {
    std::stable_sort(kept.begin(), kept.end(), [](const Listed& a, const Listed& b) { return a.mtime < b.mtime; });
    const std::size_t surplus = kept.size() - MAX_ENTRIES;
    for (std::size_t i = 0; i < surplus; ++i) {
      remove_file(kept[i].path);
      ++removed;
    }
  }
  return removed;
}

// Only entries that were actually removed are counted, together with their sizes. Temporaries are
// removed too but are not counted.
std::pair<int, long long> clear() {
  int count = 0;
  long long bytes = 0;
  for (const auto& e : list_named(false))
    if (remove_file(e.path)) {
      ++count;
      bytes += e.size;
    }
  for (const auto& e : list_named(true)) remove_file(e.path);
  return {count, bytes};
}

// Counts, sizes and times all come from a single listing. Oldest and newest are modification times
// in epoch seconds, and both are null when the folder holds no entries.
Json stats() {
  const auto entries = list_named(false);
  Json s = Json::object();
  s["enabled"] = enabled();
  s["dir"] = cache_dir().string();
  s["count"] = static_cast<long long>(entries.size());
  long long bytes = 0;
  std::optional<double> oldest, newest;
  for (const auto& e : entries) {
    bytes += e.size;
    if (!oldest || e.mtime < *oldest) oldest = e.mtime;
    if (!newest || e.mtime > *newest) newest = e.mtime;
  }
  s["bytes"] = bytes;
  s["oldest"] = json::or_null(oldest);
  s["newest"] = json::or_null(newest);
  return s;
}

}  // namespace numbra::audio::cache
