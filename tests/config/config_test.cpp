/*
 * Tests the configuration layer against real files: where the user and program folders resolve
 * from, how settings JSON is laid out, read and written, how the audio section is cleaned and
 * updated, how old state is migrated, how log handlers are set up and rotated, and how crash
 * reports are written. The UserDir fixture points NUMBRA_USER_DIR at a fresh temporary folder for
 * each test and deletes it afterwards, so the settings, log and crash paths these tests read and
 * write land there. Failing writes are simulated by swapping the file layer's write call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "numbra/config/config.h"
#include "numbra/config/log_sink.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"
#include "numbra/config/version.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
namespace fs = std::filesystem;
using json::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

using test_support::slurp;

// Splits on newlines without keeping them; a trailing newline adds no empty last line, so "a\nb\n"
// gives a and b, and an empty string gives no lines.
std::vector<std::string> text_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const auto end = s.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Creates the parent folders first, so a test can write into a user folder that does not exist
// yet.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  files::write_bytes(p, bytes);
}

// Every test gets its own user folder through NUMBRA_USER_DIR.
class UserDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter joined with the process id keeps folders apart between tests of one run and
    // between processes running at once.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() /
            ("numbra-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears anything left by an earlier process that had the same id.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only root_ is created here; the user folder comes into being through spit or the code under
    // test.
    dir_ = root_ / "user";
    ::setenv("NUMBRA_USER_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NUMBRA_USER_DIR");
    std::error_code ec;
    // Owner permissions are restored first so remove_all can delete what a test made unreadable;
    // the error_code forms keep a failed cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_, dir_;
};

}  // namespace

// ---- folders --------------------------------------------------------------------------

TEST(config_folders, user_folder_comes_from_the_variable_then_appdata_then_home) {
  // A relative NUMBRA_USER_DIR resolves against the working directory and loses its trailing
  // slash; an empty value counts as unset and falls back to APPDATA plus numbra, and an empty
  // APPDATA falls back to HOME/.config/numbra.
  const fs::path cwd = fs::current_path();
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("NUMBRA_USER_DIR", "rel/dir/", 1);
  ::setenv("APPDATA", "/appdata", 1);
  EXPECT_EQ(user_config_dir(), cwd / "rel" / "dir");
  ::setenv("NUMBRA_USER_DIR", "", 1);
  EXPECT_EQ(user_config_dir(), fs::path("/appdata/numbra"));
  ::unsetenv("NUMBRA_USER_DIR");
  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(user_config_dir(), fs::path("/home/someone/.config/numbra"));
  EXPECT_EQ(settings_path(), fs::path("/home/someone/.config/numbra/settings.json"));
  EXPECT_EQ(autosave_path(), fs::path("/home/someone/.config/numbra/autosave/draft.json"));
  EXPECT_EQ(log_path().filename(), "numbra.log");
  EXPECT_EQ(crash_log_path().filename(), "crash.log");
  ::unsetenv("APPDATA");
}

TEST(config_folders, test_programs_outside_the_build_root_count_as_packaged) {
  // A test program lives in build/tests, not beside the build tree's make_numbra.
  EXPECT_TRUE(is_frozen());
  // The running executable is read from /proc/self/exe, so app_dir is the test binary's folder and
  // the score and image folders sit beside it.
  EXPECT_EQ(app_dir(), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(score_dir(), app_dir() / "score");
  EXPECT_EQ(image_dir(), app_dir() / "image");
}

// ---- JSON layout ----------------------------------------------------------------------

TEST(json_layout, dumps_like_python_json_dumps_with_indent_two) {
  Json v = Json::object();
  v["theme"] = "纸面";
  v["n"] = 3;
  v["x"] = 2.0;
  v["tiny"] = 1e-05;
  v["list"] = Json::array({1, "a\"b\\c\n\t\x01", nullptr, false});
  v["empty"] = Json::object();
  v["none"] = Json::array();
  EXPECT_EQ(json::dumps(v),
            "{\n"
            "  \"theme\": \"纸面\",\n"
            "  \"n\": 3,\n"
            "  \"x\": 2.0,\n"
            "  \"tiny\": 1e-05,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"a\\\"b\\\\c\\n\\t\\u0001\",\n"
            "    null,\n"
            "    false\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  // Without an indent, items are joined by comma and space; ensure_ascii escapes non-ASCII, a
  // character outside the basic plane as a surrogate pair.
  EXPECT_EQ(json::dumps(Json::array({1.5, "é😀"}), {.indent = std::nullopt, .ensure_ascii = true}),
            "[1.5, \"\\u00e9\\ud83d\\ude00\"]");
  EXPECT_EQ(json::dumps(Json{{"a", Json{{"b", 1}}}}, {.indent = std::nullopt}), "{\"a\": {\"b\": 1}}");
}

// ---- settings file --------------------------------------------------------------------

TEST_F(UserDir, settings_round_trip_keeps_order_and_the_exact_layout) {
  // Keys go in out of alphabetical order, so the test sees insertion order kept both on write and
  // on read.
  Json data = Json::object();
  data["zeta"] = "最后";
  data["alpha"] = Json{{"k", 0.25}};
  ASSERT_TRUE(save_settings(data));
  EXPECT_EQ(slurp(dir_ / "settings.json"),
            "{\n  \"zeta\": \"最后\",\n  \"alpha\": {\n    \"k\": 0.25\n  }\n}");
  // The write goes through settings.json.tmp, which must be gone after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
  const Json back = load_settings();
  EXPECT_EQ(back, data);
  EXPECT_EQ(back.begin().key(), "zeta");
}

TEST_F(UserDir, unreadable_settings_read_as_empty_but_a_bom_is_read) {
  struct Case {
    const char* bytes;
    bool readable;
  } cases[] = {
      {"\xEF\xBB\xBF{\"theme\": \"paper\"}", true},
      {"{\"theme\": ", false},
      {"[1, 2]", false},
      {"{\"t\": \"\xFF\"}", false},
      {"", false},
  };
  // A UTF-8 byte order mark is skipped; a cut-off document, a top-level array, invalid UTF-8 and
  // an empty file all read as an empty object, as does a missing file.
  for (const Case& c : cases) {
    spit(dir_ / "settings.json", c.bytes);
    const Json got = load_settings();
    if (c.readable) {
      EXPECT_EQ(got, (Json{{"theme", "paper"}})) << c.bytes;
    } else {
      EXPECT_EQ(got, Json::object()) << c.bytes;
    }
  }
  fs::remove(dir_ / "settings.json");
  EXPECT_EQ(load_settings(), Json::object());
}

TEST_F(UserDir, a_write_over_an_unreadable_file_keeps_that_file_aside) {
  spit(dir_ / "settings.json", "{damaged");
  ASSERT_TRUE(save_settings(Json{{"a", 1}}));
  EXPECT_EQ(slurp(dir_ / "settings.json.bad"), "{damaged");
  EXPECT_EQ(load_settings(), (Json{{"a", 1}}));

  spit(dir_ / "settings.json", "[\"second\"]");
  ASSERT_TRUE(save_settings(Json{{"b", 2}}));
  EXPECT_EQ(slurp(dir_ / "settings.json.bad"), "{damaged");
  EXPECT_EQ(slurp(dir_ / "settings.json.bad.2"), "[\"second\"]");

  // A readable file is simply replaced.
  ASSERT_TRUE(save_settings(Json{{"c", 3}}));
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.bad.3"));
}

TEST_F(UserDir, a_failed_write_answers_false_and_leaves_the_old_file) {
  spit(dir_ / "settings.json", "{\"keep\": true}");
  // The disk is full: every write of the new file fails.
  files::testing::set_write_call([](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  EXPECT_FALSE(save_settings(Json{{"new", 1}}));
  EXPECT_FALSE(update_audio_prefs(Json{{"grid", 0.25}}));
  files::testing::set_write_call(nullptr);
  EXPECT_EQ(slurp(dir_ / "settings.json"), "{\"keep\": true}");
  // The folder holds exactly one entry, settings.json, so the failed save left no temporary
  // behind.
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "settings.json");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
}

// ---- audio section --------------------------------------------------------------------

TEST(audio_prefs_cleaning, each_key_falls_back_on_its_own) {
  // Null or a non-object yields the defaults, in this key order.
  const Json defaults = clean_audio_prefs(nullptr);
  EXPECT_EQ(json::dumps(defaults, {.indent = std::nullopt}),
            "{\"last_dir\": \"\", \"grid\": 0.5, \"engine\": \"\", \"range\": \"auto\", "
            "\"measures_per_line\": 4, \"beat_shift\": 0.0, \"trim_intro\": true}");
  EXPECT_EQ(clean_audio_prefs(Json::array({1})), defaults);

  // The cases show the rules: strings are trimmed, full-width spaces included; engine is
  // lowercased and an unknown name becomes empty; range is matched case-sensitively; grid refuses
  // 4 and true; measures_per_line takes only an int it accepts, refusing 8.0 and 3; beat_shift
  // takes small ints and stores them as floats, refusing a bool, 1.5 and 4; trim_intro takes only
  // a bool.
  struct Case {
    const char* key;
    Json given;
    Json expected;
  } cases[] = {
      {"last_dir", "  /music/take one \u3000", "/music/take one"},
      {"last_dir", 5, ""},
      {"grid", 0.25, 0.25},
      {"grid", 4, 0.5},
      {"grid", true, 0.5},
      {"engine", " KeyVane ", "keyvane"},
      {"engine", "heavy", ""},
      {"range", " vocal\t", "vocal"},
      {"range", "Vocal", "auto"},
      {"measures_per_line", 8, 8},
      {"measures_per_line", 8.0, 4},
      {"measures_per_line", 3, 4},
      {"beat_shift", 2, 2.0},
      {"beat_shift", -3, -3.0},
      {"beat_shift", true, 0.0},
      {"beat_shift", 1.5, 0.0},
      {"beat_shift", 4, 0.0},
      {"trim_intro", false, false},
      {"trim_intro", 0, true},
  };
  // Each case sets one key beside an unknown one and expects the others at their defaults and the
  // unknown key dropped; comparing dumped text also checks key order and int-versus-float.
  for (const Case& c : cases) {
    Json in = Json::object();
    in[c.key] = c.given;
    in["unknown"] = 1;
    const Json out = clean_audio_prefs(in);
    Json expected = defaults;
    expected[c.key] = c.expected;
    EXPECT_EQ(json::dumps(out), json::dumps(expected)) << c.key << " = " << c.given.dump();
  }
}

TEST_F(UserDir, update_audio_prefs_keeps_other_keys_and_writes_only_changes) {
  spit(dir_ / "settings.json",
       R"({"theme": "paper", "audio": {"grid": 0.5, "extra": 1}, "page": "9:16"})");
  // Only the audio section changes: top-level keys keep their place, unknown audio keys, stored or
  // given, are dropped, and all seven known keys are filled in.
  ASSERT_TRUE(update_audio_prefs(Json{{"grid", 0.25}, {"nonsense", 2}}));
  const Json data = load_settings();
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "audio", "page"}));
  EXPECT_EQ(data["audio"]["grid"], 0.25);
  EXPECT_FALSE(data["audio"].contains("extra"));
  EXPECT_FALSE(data["audio"].contains("nonsense"));
  EXPECT_EQ(data["audio"].size(), 7u);

  // The same change again finds nothing to do: the file is not rewritten.
  const std::string compact = json::dumps(data, {.indent = std::nullopt});
  // The file is made compact, so a needless save would show up as the indented layout coming back.
  spit(dir_ / "settings.json", compact);
  ASSERT_TRUE(update_audio_prefs(Json{{"grid", 0.25}}));
  EXPECT_EQ(slurp(dir_ / "settings.json"), compact);

  // A refused value resets its key to the default, not to the old value.
  ASSERT_TRUE(update_audio_prefs(Json{{"grid", 3}}));
  // Grid 3 is refused, so grid goes back to its default 0.5, not to the stored 0.25.
  EXPECT_EQ(audio_prefs()["grid"], 0.5);
}

TEST_F(UserDir, remembered_folder_is_the_recording_folder_while_it_exists) {
  const fs::path music = root_ / "music";
  fs::create_directories(music);
  spit(music / "take.wav", "RIFF");
  // An existing file stores its folder and an existing folder is taken as is; an empty or missing
  // path is refused. Once the folder is deleted audio_last_dir answers empty, though the stored
  // preference still holds it.
  EXPECT_EQ(audio_last_dir(), "");
  EXPECT_FALSE(remember_audio_dir(""));
  EXPECT_FALSE(remember_audio_dir(root_ / "nowhere" / "x.wav"));
  EXPECT_TRUE(remember_audio_dir(music / "take.wav"));
  EXPECT_EQ(audio_last_dir(), music.string());
  EXPECT_TRUE(remember_audio_dir(music));
  fs::remove_all(music);
  EXPECT_EQ(audio_last_dir(), "");
  EXPECT_EQ(audio_prefs()["last_dir"], music.string());
}

// ---- migration ------------------------------------------------------------------------

TEST_F(UserDir, migration_copies_missing_files_and_never_touches_the_old_ones) {
  const fs::path old_dir = root_ / "program";
  spit(old_dir / "settings.json", "{\"old\": 1}");
  spit(old_dir / "autosave" / "draft.json", "{\"draft\": 1}");
  spit(dir_ / "settings.json", "{\"new\": 1}");
  // A copy that was cut short earlier must not block the migration.
  spit(dir_ / "autosave" / "draft.json.tmp", "{\"dra");

  // Only files missing from the new folder are copied: its settings.json stays, while the draft is
  // copied despite a leftover .tmp, which is removed; the result lists the copied relative paths
  // and the old folder is left unchanged.
  EXPECT_EQ(detail::migrate_legacy_state(old_dir, dir_), std::vector<std::string>{"autosave/draft.json"});
  EXPECT_EQ(slurp(dir_ / "settings.json"), "{\"new\": 1}");
  EXPECT_EQ(slurp(dir_ / "autosave" / "draft.json"), "{\"draft\": 1}");
  EXPECT_FALSE(fs::exists(dir_ / "autosave" / "draft.json.tmp"));
  EXPECT_EQ(slurp(old_dir / "settings.json"), "{\"old\": 1}");
  EXPECT_EQ(slurp(old_dir / "autosave" / "draft.json"), "{\"draft\": 1}");

  // A second run copies nothing; with the new settings deleted, it copies that file alone.
  EXPECT_TRUE(detail::migrate_legacy_state(old_dir, dir_).empty());
  fs::remove(dir_ / "settings.json");
  EXPECT_EQ(detail::migrate_legacy_state(old_dir, dir_), std::vector<std::string>{"settings.json"});
}

// ---- logging --------------------------------------------------------------------------

namespace {

// Counts rotating file sinks; count_other_handlers treats every other handler, such as the
// console, as the rest.
int count_file_handlers() {
  int n = 0;
  for (const auto& h : log_handlers()) n += std::dynamic_pointer_cast<RotatingFileSink>(h) != nullptr;
  return n;
}

int count_other_handlers() { return static_cast<int>(log_handlers().size()) - count_file_handlers(); }

// Keeps each formatted record in memory, so a test can read what a handler added later receives.
class Collect final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines.emplace_back(buf.data(), buf.size());
  }
  void flush_() override {}
};

}  // namespace

TEST_F(UserDir, logging_set_up_twice_has_one_file_and_one_console_handler) {
  // Repeated bootstrap and setup_logging must not stack handlers: one file and one console handler
  // remain.
  bootstrap();
  bootstrap();
  setup_logging();
  EXPECT_EQ(count_file_handlers(), 1);
  EXPECT_EQ(count_other_handlers(), 1);  // the console

  logger()->info("第一行");
  audio_logger()->warn("from audio");
  // The debug record is below INFO and is dropped, so the five lines are three records plus the
  // two stack lines written raw after the error line.
  logger()->debug("hidden at INFO");
  log_with_stack(*logger(), spdlog::level::err, "坏了", "Traceback\n  at f\n");
  const std::string log = slurp(dir_ / "numbra.log");
  const auto lines = text_lines(log);
  ASSERT_EQ(lines.size(), 5u) << log;
  // Timestamps carry milliseconds after a comma, level names read WARNING rather than warn, and
  // the audio logger is named numbra.audio.
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} INFO numbra: 第一行"));
  EXPECT_THAT(lines[1], MatchesRegex(".*,[0-9]{3} WARNING numbra\\.audio: from audio"));
  EXPECT_THAT(lines[2], MatchesRegex(".* ERROR numbra: 坏了"));
  EXPECT_EQ(lines[3], "Traceback");
  EXPECT_EQ(lines[4], "  at f");

  // A new user folder moves the file handler; the console stays single.
  const fs::path other = root_ / "other";
  ::setenv("NUMBRA_USER_DIR", other.c_str(), 1);
  // setup_logging after the user folder changes replaces the file handler with one in the new
  // folder.
  setup_logging();
  EXPECT_EQ(count_file_handlers(), 1);
  EXPECT_EQ(count_other_handlers(), 1);
  logger()->info("moved");
  EXPECT_THAT(slurp(other / "numbra.log"), HasSubstr("INFO numbra: moved"));
  EXPECT_THAT(slurp(dir_ / "numbra.log"), ::testing::Not(HasSubstr("moved")));
}

TEST_F(UserDir, handlers_added_later_see_both_loggers_at_their_own_level) {
  auto warnings = std::make_shared<Collect>();
  // The collector's own level filters: the INFO record is dropped while warnings and errors from
  // both loggers arrive, and nothing arrives after removal.
  warnings->set_level(spdlog::level::warn);
  warnings->set_formatter(make_log_formatter());
  add_log_handler(warnings);
  logger()->info("not for the status bar");
  audio_logger()->warn("解码慢");
  logger()->error("坏");
  remove_log_handler(warnings);
  logger()->error("after removal");
  ASSERT_EQ(warnings->lines.size(), 2u);
  EXPECT_THAT(warnings->lines[0], HasSubstr("WARNING numbra.audio: 解码慢\n"));
  EXPECT_THAT(warnings->lines[1], HasSubstr("ERROR numbra: 坏\n"));
}

TEST_F(UserDir, log_file_rotates_into_three_numbered_backups) {
  fs::create_directories(dir_);
  const fs::path path = dir_ / "numbra.log";
  // 200-byte files with three backups; the asserts imply two records per file, so the live file
  // ends at record 11, .1 holds 09, .3 holds 05, and anything older is discarded.
  auto sink = std::make_shared<RotatingFileSink>(path, 200, 3);
  spdlog::logger log("numbra", sink);
  for (int i = 0; i < 12; ++i) log.info("record {:02d} {}", i, std::string(40, 'x'));
  ASSERT_TRUE(fs::exists(path.string() + ".1"));
  ASSERT_TRUE(fs::exists(path.string() + ".3"));
  EXPECT_FALSE(fs::exists(path.string() + ".4"));
  for (const char* name : {"numbra.log", "numbra.log.1", "numbra.log.2", "numbra.log.3"})
    EXPECT_LT(fs::file_size(dir_ / name), 200u) << name;
  EXPECT_THAT(slurp(path), HasSubstr("record 11"));
  EXPECT_THAT(slurp(path.string() + ".1"), HasSubstr("record 09"));
  EXPECT_THAT(slurp(path.string() + ".3"), HasSubstr("record 05"));
}

// ---- crash reports --------------------------------------------------------------------

namespace {

// Throws and catches, so the pointer holds a real caught exception, as report_crash gets from a
// catch block.
std::exception_ptr caught_value_error() {
  try {
    throw ValueError("炸了");
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

// Not inlined and not internal, so that its name is in the program's symbol table.
__attribute__((noinline)) int report_from_a_named_caller(const std::exception_ptr& error) {
  const int code = report_crash(error);
  // Code after the call keeps it from becoming a tail call, so this frame stays on the stack the
  // report prints.
  asm volatile("");
  return code;
}

TEST_F(UserDir, crash_reports_append_blocks_with_the_fixed_layout) {
  setup_logging();
  const auto error = caught_value_error();
  // The first report, through the named caller, prints to captured stdout; the second call appends
  // a second block to the same crash log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_from_a_named_caller(error), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report_crash(error), 1);

  const fs::path crash = dir_ / "crash.log";
  EXPECT_THAT(out, ::testing::StartsWith("错误：炸了\nTraceback (most recent call last):\n"));
  EXPECT_THAT(out, HasSubstr("report_from_a_named_caller"));  // a real stack of the catch site
  EXPECT_THAT(out, HasSubstr("numbra::ValueError: 炸了\n完整栈已写入：" + crash.string() + "\n"));

  const std::string log = slurp(crash);
  const std::string rule(72, '=');
  const auto lines = text_lines(log);
  ASSERT_GT(lines.size(), 10u);
  // Each block opens with a 72-character rule, a title with the version, the time, the C library,
  // the frozen flag, the program and working folders, and a second rule before the traceback.
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[1], "Quorvine v" + std::string(VERSION) + " 崩溃报告");
  EXPECT_THAT(lines[2], MatchesRegex("时间：[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_THAT(lines[3], HasSubstr("glibc"));
  EXPECT_EQ(lines[4], "冻结运行：True");
  EXPECT_EQ(lines[5], "程序目录：" + app_dir().string());
  EXPECT_EQ(lines[6], "工作目录：" + fs::current_path().string());
  EXPECT_EQ(lines[7], rule);
  EXPECT_EQ(lines[8], "Traceback (most recent call last):");
  // Two blocks, each ending in the error line and an empty line.
  const std::string tail = "numbra::ValueError: 炸了\n\n";
  const auto first = log.find(tail);
  ASSERT_NE(first, std::string::npos);
  // Right after the first block's closing error line and empty line comes the second block's
  // opening rule, and the file ends with the second block's tail.
  EXPECT_EQ(log.substr(first + tail.size(), rule.size() + 1), rule + "\n");
  EXPECT_TRUE(log.ends_with(tail));
  // The same crash also goes to the ordinary log as an ERROR record followed by the traceback.
  EXPECT_THAT(slurp(dir_ / "numbra.log"), HasSubstr(" ERROR numbra: 未捕获异常：炸了\nTraceback (most recent call last):\n"));
}

TEST_F(UserDir, crash_report_says_when_the_printed_stack_is_the_only_copy) {
  // A plain file stands where the user folder should be, so crash.log cannot be created:
  // write_crash_log returns an empty path, and the printed note says the stack above is the only
  // copy instead of naming a written file.
  spit(dir_, "a file where the user folder should be");
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_crash(caught_value_error()), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(write_crash_log(caught_value_error()), "");
  EXPECT_THAT(out, HasSubstr("（崩溃日志写不进 " + (dir_ / "crash.log").string() + "，上面的栈是唯一一份）\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("完整栈已写入")));
}
