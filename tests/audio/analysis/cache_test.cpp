/*
 * Checks the on-disk analysis cache. signature builds a JSON record of the recording (absolute
 * path, size, mtime) and the analysis options, key_of hashes it into a 40-hex-digit entry name,
 * save writes the entry as one JSON line, and load returns it only when the stored signature
 * matches, then refreshes the file's mtime. The fixture points the user and cache folders at a
 * temporary folder per process and unsets the on/off switch, so each case starts enabled and
 * empty. Other cases cover damaged entries, least-recently-used pruning, age expiry, foreign files
 * and the off switch.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "numbra/audio/analysis/cache.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"

using namespace numbra;
using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets both access and modification time to whole seconds, so cases can age or order cache entries
// precisely.
void set_mtime(const fs::path& p, double seconds) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(seconds);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Reads whole seconds only, matching the resolution set_mtime writes.
double mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<double>(st.st_mtim.tv_sec);
}

// Every member gets a non-default value, including raw, waveform and non-ASCII labels, so a round
// trip that dropped or changed any one of them shows up in the to_dict comparison.
AudioAnalysis sample_analysis(const std::string& path) {
  AudioAnalysis a;
  a.path = path;
  a.duration = 12.5;
  a.source_duration = 30.0;
  a.tuning_cents = -7.0;
  a.tuning_confidence = 0.9;
  a.key = {8, "major", "bA 大调", "bA", 0.81};
  a.key_candidates = {a.key, {5, "minor", "f 小调", "bA", 0.78}};
  a.key_confidence = "medium";
  a.key_margin = 0.03;
  a.bpm = 96.02;
  a.bpm_int = 96;
  a.bpm_candidates = {96.02, 48.0};
  a.bpm_confidence = "high";
  a.accent_bpm = 48.1;
  a.phase_seconds = 0.12;
  a.downbeat_seconds = 0.745;
  a.beats = 31;
  a.time_signature = "4/4";
  a.time_signature_confidence = "medium";
  a.time_signature_evidence["periodicity_2"] = 0.1;
  a.loudness_cv = 0.4;
  a.start_seconds = 2.0;
  a.end_seconds = 14.5;
  a.warnings = {"音频只有 12 秒，BPM 和拍号可能不稳"};
  a.timings["tuning"] = 0.01;
  a.raw = Json::parse(R"({"key": {"label": "bA 大调"}, "options": {}})");
  a.waveform = {{-0.5, 0.5}, {0.0, 1.0}};
  return a;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps parallel test processes apart, and remove_all clears
    // anything left by an earlier run.
    dir_ = fs::temp_directory_path() / ("numbra_cache_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "user");
    ::setenv("NUMBRA_USER_DIR", (dir_ / "user").c_str(), 1);
    ::setenv("NUMBRA_AUDIO_CACHE_DIR", (dir_ / "cache").c_str(), 1);
    ::unsetenv("NUMBRA_AUDIO_CACHE");
    recording_ = (dir_ / "take.wav").string();
    // These are 21 bytes, which is the size the signature case expects.
    files::write_bytes(recording_, "RIFF fake audio bytes");
  }
  void TearDown() override {
    ::unsetenv("NUMBRA_AUDIO_CACHE_DIR");
    ::unsetenv("NUMBRA_AUDIO_CACHE");
    fs::remove_all(dir_);
  }
  // Builds the entry path the same way save and load do, so cases can find, age or overwrite the
  // file for given options.
  fs::path entry(const AnalysisOptions& o = {}) { return cache::entry_path(cache::signature(recording_, o)); }
  fs::path dir_;
  std::string recording_;
};

}  // namespace

// The expected digests pin the exact serialisation (sorted keys, one line, number formatting). Any
// change there changes every key and strands existing entries. Turning end_seconds from null into
// a number gives a different key.
TEST(cache_key, is_the_sha1_of_the_sorted_one_line_signature) {
  Json sig = Json::object();
  sig["v"] = 1;
  sig["app"] = "1.5.0";
  sig["path"] = "/tmp/录音 1.wav";
  sig["size"] = 1234;
  sig["mtime_ns"] = 1700000000123456789LL;
  sig["sample_rate"] = 22050;
  sig["max_seconds"] = 900.0;
  sig["bpm_min"] = 40.0;
  sig["bpm_max"] = 240.0;
  sig["key_candidates"] = 3;
  sig["start_seconds"] = 0.0;
  sig["end_seconds"] = nullptr;
  EXPECT_EQ(cache::key_of(sig), "b8dc005cd90f9b7bb9025b47f9173197f55b7f18");
  sig["end_seconds"] = 12.346;
  EXPECT_EQ(cache::key_of(sig), "b4b2ee45883ea4eed2ef8ea0e0dce23d16a743f2");
}

// A valid name is exactly forty lowercase hex digits plus ".json". The ".json.tmp" form is
// accepted only when the second argument is true. Upper case, 39 digits or a non-hex letter are
// rejected.
TEST(cache_key, entry_names_are_forty_hex_digits) {
  EXPECT_TRUE(cache::is_entry_name("b8dc005cd90f9b7bb9025b47f9173197f55b7f18.json"));
  EXPECT_TRUE(cache::is_entry_name("b8dc005cd90f9b7bb9025b47f9173197f55b7f18.json.tmp", true));
  EXPECT_FALSE(cache::is_entry_name("b8dc005cd90f9b7bb9025b47f9173197f55b7f18.json.tmp"));
  EXPECT_FALSE(cache::is_entry_name("settings.json"));
  EXPECT_FALSE(cache::is_entry_name("B8DC005CD90F9B7BB9025B47F9173197F55B7F18.json"));
  EXPECT_FALSE(cache::is_entry_name("b8dc005cd90f9b7bb9025b47f9173197f55b7f1.json"));
  EXPECT_FALSE(cache::is_entry_name("g8dc005cd90f9b7bb9025b47f9173197f55b7f18.json"));
}

TEST_F(CacheTest, signature_members_and_what_changes_the_key) {
  AnalysisOptions o;
  const auto sig = cache::signature(recording_, o);
  std::vector<std::string> names;
  for (const auto& [k, v] : sig.items()) names.push_back(k);
  // Member order is fixed, max_seconds stays a float even for a whole value, and end_seconds is
  // null when no end is set.
  EXPECT_EQ(names, (std::vector<std::string>{"v", "app", "path", "size", "mtime_ns", "sample_rate", "max_seconds",
                                             "bpm_min", "bpm_max", "key_candidates", "start_seconds", "end_seconds"}));
  EXPECT_EQ(sig["path"], fs::absolute(recording_).string());
  EXPECT_EQ(sig["size"], 21);
  EXPECT_TRUE(sig["max_seconds"].is_number_float());
  EXPECT_TRUE(sig["end_seconds"].is_null());

  // A span to the file's end and a span without an end are different analyses.
  AnalysisOptions to_end = o;
  to_end.end_seconds = 30.0;
  EXPECT_NE(cache::key_of(sig), cache::key_of(cache::signature(recording_, to_end)));
  AnalysisOptions rounded = o;
  // Start times are rounded before signing, so 1.00049 and 1.0 share one key and one entry.
  rounded.start_seconds = 1.00049;
  AnalysisOptions rounded2 = o;
  rounded2.start_seconds = 1.0;
  EXPECT_EQ(cache::key_of(cache::signature(recording_, rounded)), cache::key_of(cache::signature(recording_, rounded2)));

  // A missing recording throws, because its size and mtime cannot be read.
  EXPECT_THROW(cache::signature((dir_ / "none.wav").string(), o), FileNotFoundError);
}

TEST_F(CacheTest, a_saved_analysis_loads_back_whole_and_is_refreshed) {
  const auto a = sample_analysis(recording_);
  ASSERT_TRUE(cache::save(recording_, {}, a));
  const auto file = entry(AnalysisOptions{});
  ASSERT_TRUE(fs::exists(file));

  // One line, members in order.
  const auto text = *files::read_bytes(file);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto entry_json = json::loads(text);
  std::vector<std::string> names;
  for (const auto& [k, v] : entry_json.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"signature", "saved_at", "analysis", "waveform"}));
  EXPECT_NE(text.find("bA 大调"), std::string::npos);  // non-ASCII unescaped

  // The entry is back-dated an hour so the check below can see load touch it. Refreshing on use is
  // what keeps recently read entries from being pruned.
  set_mtime(file, now_seconds() - 3600);
  const auto back = cache::load(recording_, {});
  ASSERT_TRUE(back.has_value());
  // The waveform is compared as well, on top of the to_dict comparison.
  EXPECT_EQ(back->to_dict(), a.to_dict());
  EXPECT_EQ(back->waveform, a.waveform);
  EXPECT_GT(mtime(file), now_seconds() - 60);  // refreshed on use

  // Another span, another entry: a miss.
  AnalysisOptions other;
  other.start_seconds = 1.0;
  EXPECT_FALSE(cache::load(recording_, other).has_value());
}

TEST_F(CacheTest, editing_the_recording_is_a_miss) {
  ASSERT_TRUE(cache::save(recording_, {}, sample_analysis(recording_)));
  // The new bytes change the file size, so the signature and key differ and the old entry is never
  // found.
  files::write_bytes(recording_, "RIFF other, longer audio bytes");
  EXPECT_FALSE(cache::load(recording_, {}).has_value());
}

TEST_F(CacheTest, damaged_entries_are_deleted_and_foreign_ones_kept) {
  const auto file = entry();
  fs::create_directories(file.parent_path());
  const auto sig = cache::signature(recording_, {});
  const auto good = cache::entry_of(sig, sample_analysis(recording_), now_seconds());

  struct Case {
    const char* name;
    std::string text;
    bool deleted;
  };
  // This file sits at the right path but holds another signature, as a copied entry would; load
  // misses and leaves it in place.
  Json wrong_sig = good;
  wrong_sig["signature"]["size"] = 999;
  Json array_analysis = good;
  array_analysis["analysis"] = Json::array();
  Json array_timings = good;
  array_timings["analysis"]["timings"] = Json::array();
  Json missing_bpm = good;
  missing_bpm["analysis"].erase("bpm");
  Json string_beats = good;
  string_beats["analysis"]["beats"] = "31";
  // A null warnings member and a missing key_candidates member must load as empty lists.
  Json null_optional = good;
  null_optional["analysis"]["warnings"] = nullptr;
  null_optional["analysis"].erase("key_candidates");
  // Unreadable JSON, invalid UTF-8 and wrong shapes or types inside an object are deleted. A
  // non-object and a foreign signature are kept.
  const Case cases[] = {
      {"broken JSON", "{\"signature\": ", true},
      {"not UTF-8", "{\"signature\": \"\xff\"}", true},
      {"not an object", "[1, 2]", false},
      {"another signature (a copied file)", json::dumps(wrong_sig), false},
      {"analysis is an array", json::dumps(array_analysis), true},
      {"timings is an array", json::dumps(array_timings), true},
      {"a required member missing", json::dumps(missing_bpm), true},
      {"a member of the wrong type", json::dumps(string_beats), true},
  };
  for (const auto& c : cases) {
    files::write_bytes(file, c.text);
    EXPECT_FALSE(cache::load(recording_, {}).has_value()) << c.name;
    EXPECT_EQ(fs::exists(file), !c.deleted) << c.name;
  }
  // Optional members may be null or missing.
  files::write_bytes(file, json::dumps(null_optional));
  const auto loaded = cache::load(recording_, {});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_TRUE(loaded->key_candidates.empty());
}

// The 51 saves use distinct start offsets, so each makes its own entry, and ascending mtimes make
// entry 0 the least recently used. save already trims to fifty, so the count is 50, the later
// prune removes nothing, and entry 0 is gone.
TEST_F(CacheTest, keeps_fifty_entries_dropping_the_least_recently_used) {
  const double base = now_seconds() - 1000;
  fs::path first;
  for (int i = 0; i < 51; ++i) {
    AnalysisOptions o;
    o.start_seconds = i;
    ASSERT_TRUE(cache::save(recording_, o, sample_analysis(recording_))) << i;
    set_mtime(entry(o), base + i);
    if (i == 0) first = entry(o);
  }
  EXPECT_EQ(cache::stats()["count"], 50);
  EXPECT_EQ(cache::prune(), 0);
  EXPECT_FALSE(fs::exists(first));

  // Entries older than 30 days go first.
  AnalysisOptions o1;
  o1.start_seconds = 1;
  // Ageing one entry past MAX_AGE_SECONDS makes prune delete it even though the count is within
  // the limit; prune returns how many it removed.
  set_mtime(entry(o1), now_seconds() - cache::MAX_AGE_SECONDS - 10);
  EXPECT_EQ(cache::prune(), 1);
  EXPECT_FALSE(fs::exists(entry(o1)));
}

TEST_F(CacheTest, a_shared_folder_keeps_other_programs_files) {
  const fs::path shared = dir_ / "cache";
  fs::create_directories(shared);
  const std::vector<std::string> foreign = {"settings.json", "notes.json", "0123.json",
                                            "B8DC005CD90F9B7BB9025B47F9173197F55B7F18.json", "other.json.tmp"};
  for (const auto& n : foreign) files::write_bytes(shared / n, "{}");
  set_mtime(shared / "notes.json", now_seconds() - cache::MAX_AGE_SECONDS - 10);
  ASSERT_TRUE(cache::save(recording_, {}, sample_analysis(recording_)));
  const auto stray_tmp = shared / "b8dc005cd90f9b7bb9025b47f9173197f55b7f18.json.tmp";
  files::write_bytes(stray_tmp, "partial");

  EXPECT_EQ(cache::stats()["count"], 1);
  EXPECT_EQ(cache::prune(), 0);
  // clear returns the number of entries removed and their bytes; the stray temporary file is not
  // counted.
  const auto [count, bytes] = cache::clear();
  EXPECT_EQ(count, 1);
  EXPECT_GT(bytes, 0);
  EXPECT_FALSE(fs::exists(stray_tmp));
  for (const auto& n : foreign) EXPECT_TRUE(fs::exists(shared / n)) << n;
}

TEST_F(CacheTest, switched_off_by_the_environment_but_still_clearable) {
  ASSERT_TRUE(cache::save(recording_, {}, sample_analysis(recording_)));
  ::setenv("NUMBRA_AUDIO_CACHE", "  Off ", 1);
  EXPECT_FALSE(cache::enabled());
  EXPECT_FALSE(cache::load(recording_, {}).has_value());
  EXPECT_FALSE(cache::save(recording_, {}, sample_analysis(recording_)));
  EXPECT_EQ(cache::stats()["enabled"], false);
  EXPECT_EQ(cache::clear().first, 1);
  // Any other value, even an empty one, leaves the cache on.
  for (const char* on : {"1", "yes", "", "anything"}) {
    ::setenv("NUMBRA_AUDIO_CACHE", on, 1);
    EXPECT_TRUE(cache::enabled()) << on;
  }
}

TEST_F(CacheTest, the_folder_defaults_to_the_user_folder_and_stats_of_nothing) {
  ::unsetenv("NUMBRA_AUDIO_CACHE_DIR");
  // Without the folder variable, the cache goes in audio_cache under the absolute user folder.
  EXPECT_EQ(cache::cache_dir(), fs::absolute(dir_ / "user") / "audio_cache");
  // For a folder that does not exist yet, stats reports zero counts and null oldest and newest
  // times, and clear returns {0, 0}.
  const auto s = cache::stats();
  EXPECT_EQ(s["count"], 0);
  EXPECT_EQ(s["bytes"], 0);
  EXPECT_TRUE(s["oldest"].is_null());
  EXPECT_TRUE(s["newest"].is_null());
  EXPECT_EQ(cache::clear(), (std::pair<int, long long>{0, 0}));
  // A save creates the folder.
  EXPECT_TRUE(cache::save(recording_, {}, sample_analysis(recording_)));
  EXPECT_EQ(cache::stats()["count"], 1);
  // save of a missing recording returns false instead of throwing, unlike signature.
  EXPECT_FALSE(cache::save((dir_ / "gone.wav").string(), {}, sample_analysis(recording_)));
}
