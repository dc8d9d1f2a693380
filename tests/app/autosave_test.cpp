/*
 * Exercises the draft autosave: building and writing draft payloads, normalising their fields,
 * turning entries back into documents, rejecting or salvaging damaged drafts, writing only on
 * change, clearing, migrating an old draft, and several running copies sharing one user folder.
 * Each test points NUMBRA_USER_DIR at a fresh temporary folder, so every default path resolves
 * inside it and `path_` is the default draft file. Instance forks a child process that does some
 * work, reports a text through a pipe and then stays alive until it is ended, which stands for
 * another open window; SIGKILL stands for a crash.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "numbra/app/app.h"
#include "numbra/config/config.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"

using namespace numbra;
using namespace numbra::app;
namespace fs = std::filesystem;

namespace {

// Fixture giving each test its own user folder and the default draft path inside it.
class Autosave : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/numbra-autosave-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("NUMBRA_USER_DIR", dir_.c_str(), 1);
    path_ = (dir_ / "autosave" / "draft.json").string();
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing if the folder is already gone.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write_file(const std::string& path, const std::string& bytes) {
    // Creates the missing folders, so a test can plant a file wherever the code under test would
    // look.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::string path_;
};

// Documents start dirty; `clean` marks one as saved.
DocumentPtr doc(const std::string& title, const std::string& body, bool clean = false) {
  auto d = std::make_shared<ScoreDocument>();
  d->title = title;
  d->body = body;
  if (clean) d->mark_clean();
  return d;
}

}  // namespace

TEST_F(Autosave, draft_file_layout_is_version_4_with_two_space_indent) {
  auto a = doc("小星星", "1 1 5 5\n");
  a->key = "G";
  a->time_signature = "4/4";
  a->bpm = " 96 ";
  // saved_at is passed in so the expected bytes can be exact.
  ASSERT_TRUE(write_draft(build_draft_payload({a}, 0, std::string("2026-12-15 08:00:00"))));
  // The expected text fixes the key order and the two-space indent, turns bpm " 96 " into the
  // number 96, writes a missing source_file as null, and ends with no trailing newline.
  EXPECT_EQ(*files::read_bytes(path_),
            "{\n"
            "  \"version\": 4,\n"
            "  \"saved_at\": \"2026-12-15 08:00:00\",\n"
            "  \"active_index\": 0,\n"
            "  \"documents\": [\n"
            "    {\n"
            "      \"title\": \"小星星\",\n"
            "      \"key\": \"G\",\n"
            "      \"time_signature\": \"4/4\",\n"
            "      \"bpm\": 96,\n"
            "      \"body\": \"1 1 5 5\\n\",\n"
            "      \"source_file\": null,\n"
            "      \"dirty\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  // Once the write is done, no temporary file is left next to the draft.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(Autosave, saved_at_defaults_to_local_time) {
  // Without a time argument a stamp is filled in; since its value changes, only its shape is
  // checked: 19 characters with separators at 4, 10 and 13.
  const Json draft = build_draft_payload({doc("a", "1")}, 0);
  const std::string t = draft["saved_at"];
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
}

TEST_F(Autosave, bpm_is_normalised_into_the_draft) {
  // bpm text is trimmed and read as a number; per these cases, 20, 301, words and the empty string
  // become null.
  const std::pair<const char*, Json> cases[] = {
      {"120", 120}, {" 96 ", 96}, {"abc", nullptr}, {"20", nullptr}, {"", nullptr}, {"301", nullptr}};
  for (const auto& [text, want] : cases) {
    ScoreDocument d;
    d.bpm = text;
    EXPECT_EQ(build_draft_doc_payload(d)["bpm"], want) << text;
  }
}

TEST_F(Autosave, entry_becomes_a_document) {
  // A source file is kept only if it exists, so a real one is planted.
  write_file((dir_ / "exists.txt").string(), "1 2 3");
  const Json entry = {{"title", ""},
                      {"key", "F"},
                      {"bpm", 120},
                      {"body", "3 4 5"},
                      {"source_file", (dir_ / "exists.txt").string()}};
  // Here true yields a dirty document; the entries below, read with false, are not dirty. An empty
  // title falls back to the default one, and a missing time_signature reads as empty.
  DocumentPtr d = document_from_draft_item(entry, true);
  EXPECT_EQ(d->title, "未命名");
  EXPECT_EQ(d->key, "F");
  EXPECT_EQ(d->time_signature, "");
  EXPECT_EQ(d->bpm, "120");
  EXPECT_EQ(d->body, "3 4 5");
  EXPECT_EQ(d->source_file, (dir_ / "exists.txt").string());
  EXPECT_TRUE(d->is_dirty());
  EXPECT_FALSE(d->clean_snapshot);

  // String bpm values are trimmed and lose a leading zero; a number with a fraction, null and a
  // bool give an empty bpm. The integer 120 in the entry above gave "120".
  const std::pair<Json, const char*> bpms[] = {
      {"120", "120"}, {" 096 ", "96"}, {"fast", ""}, {120.5, ""}, {nullptr, ""}, {true, ""}};
  for (const auto& [bpm, want] : bpms) {
    EXPECT_EQ(document_from_draft_item({{"bpm", bpm}, {"body", "1"}}, false)->bpm, want) << bpm;
  }

  // A source file that is missing is dropped, and a title of 0 falls back to the default title,
  // while a title of 5 below keeps its text.
  DocumentPtr gone = document_from_draft_item(
      {{"title", 0}, {"body", "1"}, {"source_file", (dir_ / "missing.txt").string()}}, false);
  EXPECT_EQ(gone->title, "未命名");
  EXPECT_FALSE(gone->source_file);
  EXPECT_FALSE(gone->is_dirty());
  // A folder is no score file.
  EXPECT_FALSE(document_from_draft_item({{"source_file", dir_.string()}}, false)->source_file);
  // Values of other types keep their text form.
  EXPECT_EQ(document_from_draft_item({{"title", 5}, {"key", true}}, false)->title, "5");
  EXPECT_EQ(document_from_draft_item({{"key", true}}, false)->key, "True");
}

TEST_F(Autosave, round_trip_restores_every_document) {
  auto a = doc("一", "1 2 3\n", true);
  auto b = doc("二", "4 5 6\n");
  b->bpm = "88";
  b->time_signature = "3/4";
  auto c = doc("三", "7 7 7\n");
  // maybe_write_draft returns one snapshot per document, as the snapshot of what it wrote.
  const DraftWriteResult r = maybe_write_draft({a, b, c}, 1);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.snapshots);
  EXPECT_EQ(r.snapshots->size(), 3u);

  const std::optional<Json> draft = load_draft();
  ASSERT_TRUE(draft);
  EXPECT_EQ((*draft)["version"], 4);
  // Order, active index and contents come back, and so does each document's saved state.
  const RestoredSession s = restore_draft_session(*draft);
  ASSERT_EQ(s.documents.size(), 3u);
  EXPECT_EQ(s.active_index, 1);
  EXPECT_EQ(s.documents[0]->snapshot(), a->snapshot());
  EXPECT_EQ(s.documents[1]->snapshot(), b->snapshot());
  EXPECT_FALSE(s.documents[0]->is_dirty());  // saved clean
  EXPECT_TRUE(s.documents[1]->is_dirty());
  // A shell that restores everything as unsaved.
  EXPECT_TRUE(restore_draft_session(*draft, {.dirty = true}).documents[0]->is_dirty());

  DocumentStore store;
  // The restored tabs and the active index can go straight into a DocumentStore.
  store.replace_session(s.documents, s.active_index);
  EXPECT_EQ(store.active()->title, "二");
}

TEST_F(Autosave, damaged_and_partial_drafts_read_as_absent) {
  // A real two-space payload, which the first case cuts in half as a write stopped midway.
  const std::string good = build_draft_payload({doc("a", "1 2 3")}, 0).dump(2);
  const std::string cases[] = {
      good.substr(0, good.size() / 2),            // cut off mid-write
      "",                                         // empty file
      "\xEF\xBB\xBF" + good,                      // byte-order mark
      "{\"documents\": [{\"body\": \"1 \xff\"}]}",  // not UTF-8
      "[1, 2, 3]",                                // not an object
      "\"text\"",
      "{\"version\": 4, \"documents\": [{\"body\": \"  \\n\"}, {\"body\": 5}]}",  // nothing to restore
      "{\"documents\": [1, \"x\", null]}",                                    // no entry objects
      "{\"documents\": []}",                                                  // neither form
      "{\"documents\": [], \"body\": \" \"}",
      "{\"documents\": {\"body\": \"1\"}}",
      std::string(100000, '['),  // absurd nesting
  };
  // Each case is written at the default path, and loading must give nothing.
  for (const std::string& bytes : cases) {
    write_file(path_, bytes);
    EXPECT_FALSE(load_draft()) << bytes.substr(0, 60);
  }
  EXPECT_FALSE(load_draft((dir_ / "missing.json").string()));
  EXPECT_FALSE(load_draft(dir_.string()));  // a folder
}

TEST_F(Autosave, older_single_document_form_is_accepted) {
  // The old form keeps one document at the top level; the loaded object itself is read as the
  // entry.
  write_file(path_, "{\"documents\": [], \"body\": \"1 2 3\", \"title\": \"旧\", \"bpm\": \"90\"}");
  const std::optional<Json> draft = load_draft();
  ASSERT_TRUE(draft);
  DocumentPtr d = document_from_draft_item(*draft, true);
  EXPECT_EQ(d->title, "旧");
  EXPECT_EQ(d->bpm, "90");
  // A file with no documents key at all is also the old form.
  write_file(path_, "{\"body\": \"5 6\"}");
  EXPECT_TRUE(load_draft());
  // A draft with one good entry among bad ones is offered.
  write_file(path_, "{\"documents\": [7, {\"body\": \" \"}, {\"body\": \"1\"}]}");
  EXPECT_TRUE(load_draft());
}

TEST_F(Autosave, tick_writes_only_when_something_changed) {
  auto a = doc("a", "1 2 3");
  const DraftWriteResult first = maybe_write_draft({a}, 0);
  ASSERT_TRUE(first.ok && first.snapshots);
  fs::remove(path_);
  // Unchanged snapshots skip the write entirely: the removed file stays gone and the same
  // snapshots come back.
  const DraftWriteResult second = maybe_write_draft({a}, 0, {.last_snap = first.snapshots});
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.snapshots, first.snapshots);
  EXPECT_FALSE(fs::exists(path_));
  // A change writes again.
  a->body = "1 2 3 4";
  // Passing the same last snapshots, the changed body still causes a write.
  const DraftWriteResult third = maybe_write_draft({a}, 0, {.last_snap = first.snapshots});
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_NE(third.snapshots, first.snapshots);
}

TEST_F(Autosave, nothing_dirty_writes_only_when_forced) {
  auto a = doc("a", "1 2 3", true);
  const SessionSnapshots last = {EditorSnapshot{"old"}};
  // A clean document is not written even though its snapshot differs from `last`; the old
  // snapshots are kept.
  const DraftWriteResult r = maybe_write_draft({a}, 0, {.last_snap = last});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.snapshots, last);
  EXPECT_FALSE(fs::exists(path_));

  // A forced write stores clean documents too, each with dirty false.
  const DraftWriteResult forced = maybe_write_draft({a, doc("b", "4", true)}, 1, {.force = true});
  EXPECT_TRUE(forced.ok);
  const std::optional<Json> draft = load_draft();
  ASSERT_TRUE(draft);
  for (const Json& e : (*draft)["documents"]) EXPECT_EQ(e["dirty"], false);
}

TEST_F(Autosave, blank_bodies_write_nothing_and_a_forced_write_removes_the_stale_draft) {
  // A real draft plus a stray temporary file, so the cleanup can be seen.
  ASSERT_TRUE(maybe_write_draft({doc("a", "1 2 3")}, 0).ok);
  ASSERT_TRUE(fs::exists(path_));
  write_file(path_ + ".tmp", "half");
  auto blank = doc("a", " \n\t");
  const SessionSnapshots last = {blank->snapshot()};

  // A blank body is never written, and an ordinary tick leaves the existing draft as it is.
  const DraftWriteResult tick = maybe_write_draft({blank}, 0, {.last_snap = last});
  EXPECT_TRUE(tick.ok);
  EXPECT_EQ(tick.snapshots, last);
  EXPECT_TRUE(fs::exists(path_));

  // A forced write with only blank bodies removes the draft and its temporary file, and returns no
  // snapshots.
  const DraftWriteResult forced = maybe_write_draft({blank, doc("b", "")}, 0, {.force = true, .last_snap = last});
  EXPECT_TRUE(forced.ok);
  EXPECT_FALSE(forced.snapshots);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_FALSE(load_draft());
}

TEST_F(Autosave, failed_write_keeps_the_last_snapshots) {
  // A plain file where a folder is needed makes creating the draft folders fail.
  write_file((dir_ / "blocker").string(), "a file where a folder should be");
  const std::string bad = (dir_ / "blocker" / "autosave" / "draft.json").string();
  const SessionSnapshots last = {EditorSnapshot{"old"}};
  const DraftWriteResult r = maybe_write_draft({doc("a", "1")}, 0, {.last_snap = last, .path = bad});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.snapshots, last);
  // write_draft reports the same failure on that path.
  EXPECT_FALSE(write_draft(Json::object(), bad));
}

TEST_F(Autosave, clear_draft_removes_draft_and_tmp_and_ignores_the_rest) {
  write_file(path_, "{}");
  write_file(path_ + ".tmp", "{");
  // An empty object reads as absent, and the files are still there for clear_draft.
  EXPECT_FALSE(load_draft());  // the start-up look takes the draft over, empty as it is
  clear_draft();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  clear_draft();  // nothing there
  // A folder in the draft's place survives clear_draft.
  fs::create_directories(path_);
  clear_draft();  // a folder is left alone
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(Autosave, default_path_follows_the_user_folder_at_each_call) {
  ASSERT_TRUE(maybe_write_draft({doc("a", "1")}, 0).ok);
  EXPECT_TRUE(fs::exists(path_));
  const fs::path other = dir_ / "other";
  ::setenv("NUMBRA_USER_DIR", other.c_str(), 1);
  ASSERT_TRUE(maybe_write_draft({doc("b", "2")}, 0).ok);
  EXPECT_TRUE(fs::exists(other / "autosave" / "draft.json"));
  EXPECT_EQ((*load_draft())["documents"][0]["title"], "b");
}

TEST_F(Autosave, restore_clamps_a_damaged_active_index_after_dropping_bad_entries) {
  const Json three = Json::array({{{"body", "1"}}, {{"body", "2"}}, {{"body", "3"}}});
  struct Case {
    Json entries;
    Json active;
    int want_count;
    int want_active;
    std::string want_body;
  };
  // Too large clamps to the last tab (9 and 1e300 give 2); negatives, fractions, bools, null and
  // arrays give 0; " 2 " and 2.0 are read as 2.
  const Case cases[] = {
      {three, 9, 3, 2, "3"},
      {three, -4, 3, 0, "1"},
      {three, "abc", 3, 0, "1"},
      {three, " 2 ", 3, 2, "3"},
      {three, 1.5, 3, 0, "1"},
      {three, 2.0, 3, 2, "3"},
      {three, true, 3, 0, "1"},
      {three, nullptr, 3, 0, "1"},
      {three, Json::array({1}), 3, 0, "1"},
      {three, 1e300, 3, 2, "3"},
      // The active entry's own tab stays active when entries before it are dropped.
      {Json::array({7, {{"body", "1"}}, {{"body", 5}}, {{"body", "3"}}}), 3, 2, 1, "3"},
      // A dropped active entry: clamped into the restored tabs.
      {Json::array({{{"body", "1"}}, "bad", {{"body", "3"}}}), 1, 2, 1, "3"},
      {Json::array({"bad", {{"body", "2"}}}), 7, 1, 0, "2"},
  };
  for (const Case& c : cases) {
    const Json draft = {{"active_index", c.active}, {"documents", c.entries}};
    const RestoredSession s = restore_draft_session(draft);
    ASSERT_EQ(static_cast<int>(s.documents.size()), c.want_count) << c.active;
    EXPECT_EQ(s.active_index, c.want_active) << c.active;
    EXPECT_EQ(s.documents[static_cast<std::size_t>(s.active_index)]->body, c.want_body) << c.active;
  }
  // The other rule for a missing active entry: the first restored tab.
  const Json draft = {{"active_index", 9}, {"documents", three}};
  // With first_when_missing, both an out-of-range index and a dropped active entry give 0.
  EXPECT_EQ(restore_draft_session(draft, {.first_when_missing = true}).active_index, 0);
  const Json skipped = {{"active_index", 1}, {"documents", Json::array({{{"body", "1"}}, 5, {{"body", "3"}}})}};
  EXPECT_EQ(restore_draft_session(skipped, {.first_when_missing = true}).active_index, 0);
  // Nothing restorable.
  EXPECT_TRUE(restore_draft_session(Json{{"documents", Json::array({1, 2})}}).documents.empty());
  EXPECT_TRUE(restore_draft_session(Json{{"documents", "x"}}).documents.empty());
  EXPECT_TRUE(restore_draft_session(Json::array()).documents.empty());
}

TEST_F(Autosave, restore_takes_at_most_five_entries) {
  // Eight entries with dirty alternating; only five are restored, index 6 clamps to 4, and each
  // keeps its own dirty flag.
  Json entries = Json::array();
  for (int i = 0; i < 8; ++i) entries.push_back({{"body", std::to_string(i)}, {"dirty", i % 2 == 0}});
  const RestoredSession s = restore_draft_session({{"documents", entries}, {"active_index", 6}});
  ASSERT_EQ(s.documents.size(), 5u);
  EXPECT_EQ(s.active_index, 4);
  EXPECT_TRUE(s.documents[0]->is_dirty());
  EXPECT_FALSE(s.documents[1]->is_dirty());
}

TEST_F(Autosave, old_program_folder_draft_is_taken_over_only_once) {
  const fs::path old_dir = dir_ / "program";
  const fs::path user_dir = dir_ / "user";
  const std::string old_draft = build_draft_payload({doc("旧稿", "1 2 3")}, 0).dump();
  write_file((old_dir / "autosave" / "draft.json").string(), old_draft);
  const std::string user_draft = (user_dir / "autosave" / "draft.json").string();

  // The draft is copied into the user folder, and the call returns the copied relative paths.
  EXPECT_EQ(numbra::detail::migrate_legacy_state(old_dir, user_dir),
            std::vector<std::string>{"autosave/draft.json"});
  ASSERT_TRUE(load_draft(user_draft));
  clear_draft(user_draft);  // declined, or a clean exit
  // Once the copy has been cleared, a second migration copies nothing, and the old folder's file
  // stays byte for byte as it was.
  EXPECT_TRUE(numbra::detail::migrate_legacy_state(old_dir, user_dir).empty());
  EXPECT_FALSE(load_draft(user_draft));
  EXPECT_EQ(*files::read_bytes(old_dir / "autosave" / "draft.json"), old_draft);

  // A user folder that already had its own draft never takes the old one either.
  const fs::path other = dir_ / "other";
  write_file((other / "autosave" / "draft.json").string(), "{\"body\": \"mine\"}");
  EXPECT_TRUE(numbra::detail::migrate_legacy_state(old_dir, other).empty());
  clear_draft((other / "autosave" / "draft.json").string());
  EXPECT_TRUE(numbra::detail::migrate_legacy_state(old_dir, other).empty());
  EXPECT_FALSE(load_draft((other / "autosave" / "draft.json").string()));
}

// Two copies of the program saving settings and drafts at the same moment.
TEST_F(Autosave, two_instances_saving_at_once_never_fail_or_tear_a_file) {
  // Two forked children each save settings and a draft 300 times while the parent keeps reading
  // both files.
  constexpr int SAVES = 300;
  const fs::path settings = settings_path();
  auto payload_of = [](int writer, int n) {
    // Each writer pads with its own letter, so a file that mixes two writers shows up.
    return Json{{"writer", writer}, {"n", n}, {"pad", std::string(3000, char('a' + writer))}};
  };
  // Whole means: it parses, and its padding belongs to the writer it names.
  auto whole = [](const fs::path& p) {
    const auto bytes = files::read_bytes(p);
    if (!bytes) return true;  // not there yet
    try {
      const Json j = json::loads(*bytes);
      // In a draft the title carries the writer number and the body its padding; in settings they
      // are the writer and pad fields.
      const Json& body = j.contains("documents") ? j["documents"][0]["body"] : j["pad"];
      const int writer = j.contains("documents") ? std::stoi(j["documents"][0]["title"].get<std::string>()) : j["writer"].get<int>();
      return body.get<std::string>() == std::string(3000, char('a' + writer));
    } catch (const std::exception&) {
      return false;
    }
  };
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, failures are counted and returned as the exit status, capped at 100 because an
    // exit status holds only a byte.
    if (pid == 0) {
      int failed = 0;
      for (int n = 0; n < SAVES; ++n) {
        failed += !save_settings(payload_of(writer, n));
        failed += !write_draft(build_draft_payload({doc(std::to_string(writer), std::string(3000, char('a' + writer)))}, 0));
      }
      ::_exit(std::min(failed, 100));
    }
    children.push_back(pid);
  }
  int torn = 0, looks = 0;
  std::vector<int> failed(children.size(), -1);
  // Polls with WNOHANG so the files are read while the children run; a child that did not exit
  // normally counts as 1000 failures.
  while (std::count(failed.begin(), failed.end(), -1) > 0) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      if (failed[i] == -1 && ::waitpid(children[i], &status, WNOHANG) == children[i])
        failed[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    }
    torn += !whole(settings) + !whole(path_);
    ++looks;
  }
  EXPECT_EQ(failed, (std::vector<int>{0, 0})) << "failed saves per instance";
  EXPECT_EQ(torn, 0) << "of " << looks << " looks";
  EXPECT_TRUE(whole(settings));
  EXPECT_TRUE(whole(path_));
  // The folder holding settings ends with exactly two entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings.parent_path()), fs::directory_iterator()), 2)
      << "settings.json and autosave/, no temporary left";
  std::vector<std::string> drafts;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) drafts.push_back(e.path().filename());
  std::sort(drafts.begin(), drafts.end());
  // The second instance writes draft-2.json, and each draft has a lock file beside it.
  EXPECT_EQ(drafts, (std::vector<std::string>{"draft-2.json", "draft-2.json.lock", "draft.json", "draft.json.lock"}))
      << "a draft of its own per instance, no temporary left";
}

namespace {

// One more running copy of the program: a child process that does `work`, reports its text
// and then lives on (holding whatever it claimed) until it is killed or told to exit.
class Instance {
 public:
  explicit Instance(const std::function<std::string()>& work) {
    // `out` carries the child's report; the child then blocks reading `hold` until the parent
    // closes its end or kills it.
    int out[2], hold[2];
    if (::pipe(out) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child must close its copy of hold's write end, otherwise its read could never see
    // end-of-file.
    if (pid_ == 0) {
      ::close(out[0]);
      ::close(hold[1]);
      const std::string said = work();
      // The write result is ignored; the parent only compares the text it receives.
      [[maybe_unused]] auto w = ::write(out[1], said.data(), said.size());
      ::close(out[1]);
      char c;
      // Blocks here, keeping whatever the work claimed, until `hold` is closed or a signal
      // arrives.
      [[maybe_unused]] auto r = ::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(hold[0]);
    // Closing out[1] in the parent lets its read loop end when the child closes its own end, so
    // the constructor returns only after the work is done.
    hold_ = hold[1];
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) said_.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
  }
  // An Instance never ended explicitly is killed, as in a crash.
  ~Instance() { end(SIGKILL); }
  const std::string& said() const { return said_; }
  // SIGKILL: a crash; 0: an ordinary exit.
  void end(int sig) {
    // Guards against ending twice.
    if (pid_ <= 0) return;
    // With 0 no signal is sent, and closing `hold` ends the child's read so it exits normally;
    // waitpid then reaps it.
    if (sig) ::kill(pid_, sig);
    ::close(hold_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string said_;
};

// The titles a start would be offered, or "none".
std::string offered_titles() {
  // Uses the default path, as a start-up would.
  const std::optional<Json> draft = load_draft();
  if (!draft) return "none";
  std::string titles;
  for (const Json& entry : (*draft)["documents"]) titles += (titles.empty() ? "" : ",") + entry["title"].get<std::string>();
  return titles;
}

}  // namespace

// Two windows on one user folder: neither offers, overwrites or deletes the other's draft, and
// whatever order they end in, the next start offers every document left unsaved.
TEST_F(Autosave, a_second_instance_leaves_a_live_instance_draft_alone) {
  // A writes its draft and stays alive.
  Instance a([] { return std::string(maybe_write_draft({doc("A", "1 2 3")}, 0).ok ? "ok" : "fail"); });
  ASSERT_EQ(a.said(), "ok");
  // B is offered nothing while A lives; its clear_draft leaves A's draft alone, and its own write
  // goes to a file of its own.
  Instance b([] {
    std::string said = offered_titles();
    clear_draft();  // declined at start-up
    return said + (maybe_write_draft({doc("B", "4 5 6")}, 0).ok ? " ok" : " fail");
  });
  EXPECT_EQ(b.said(), "none ok");
  EXPECT_EQ((*load_draft(path_))["documents"][0]["title"], "A") << "the first window's draft is still there";

  // A crashes and B exits normally with its draft still unsaved, so both drafts are orphans.
  a.end(SIGKILL);
  b.end(0);
  // A later start offers both orphans together, takes them over and goes on writing one draft.
  Instance c([] {
    std::string said = offered_titles();
    const RestoredSession s = restore_draft_session(*load_draft(), {.dirty = true});
    return said + (maybe_write_draft(s.documents, s.active_index).ok ? " ok" : " fail");
  });
  EXPECT_EQ(c.said(), "A,B ok");
  c.end(SIGKILL);
  int drafts = 0;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
    drafts += e.path().extension() == ".json";
  EXPECT_EQ(drafts, 1) << "the restored documents live in one draft now";

  // Declined at the next start: gone for good.
  Instance d([] {
    std::string said = offered_titles();
    clear_draft();
    return said;
  });
  EXPECT_EQ(d.said(), "A,B");
  d.end(0);
  Instance e([] { return offered_titles(); });
  EXPECT_EQ(e.said(), "none");
}

// Drafts left by two windows are offered together, each entry with the time of its own draft.
TEST_F(Autosave, merged_drafts_keep_each_entry_time) {
  const fs::path folder = fs::path(path_).parent_path();
  // Two drafts with different times; the merged saved_at is the later one, each entry gets its own
  // draft's time, and an entry that already has a saved_at keeps it.
  write_file((folder / "draft.json").string(),
             R"({"version": 4, "saved_at": "2026-12-16 21:05:00", "active_index": 0,
                 "documents": [{"title": "A", "body": "1 2"}]})");
  write_file((folder / "draft-2.json").string(),
             R"({"version": 4, "saved_at": "2026-12-17 08:40:00", "active_index": 0,
                 "documents": [{"title": "B", "body": "3 4"}, {"title": "C", "body": "5", "saved_at": "x"}]})");
  Instance later([] {
    const std::optional<Json> draft = load_draft();
    if (!draft) return std::string("none");
    std::string said = (*draft)["saved_at"].get<std::string>();
    for (const Json& entry : (*draft)["documents"])
      said += " " + entry["title"].get<std::string>() + "@" + entry.value("saved_at", std::string("-"));
    // Lets the drafts go without deleting them.
    keep_drafts_for_later();
    return said;
  });
  EXPECT_EQ(later.said(), "2026-12-17 08:40:00 A@2026-12-16 21:05:00 B@2026-12-17 08:40:00 C@x");
}

// Every orphan is offered, however many: what one window cannot open is set aside for a later
// start, a question put off keeps every draft as it was, and only a No deletes what it offered.
TEST_F(Autosave, every_orphan_is_offered_and_none_is_dropped_unseen) {
  // Three windows each save two documents; clearing the vector kills them all.
  std::vector<std::unique_ptr<Instance>> windows;
  for (const char* t : {"A", "B", "C"}) {
    windows.push_back(std::make_unique<Instance>([t] {
      const std::string title = t;
      return std::string(maybe_write_draft({doc(title + "1", "1"), doc(title + "2", "2")}, 0).ok ? "ok" : "fail");
    }));
    ASSERT_EQ(windows.back()->said(), "ok");
  }
  windows.clear();  // all three crash
  // put_off is offered all six, keeps them, and saves L separately.
  Instance put_off([] {
    std::string said = offered_titles();
    keep_drafts_for_later();
    // Its own work goes to a file of its own, never over the drafts it let go of.
    return said + (maybe_write_draft({doc("L", "7")}, 0).ok ? " ok" : " fail");
  });
  EXPECT_EQ(put_off.said(), "A1,A2,B1,B2,C1,C2 ok");
  // While put_off is alive, its L is not offered. set_aside_draft_rest keeps what can be opened
  // (five here) and puts the rest aside for a later start.
  Instance first([] {
    const std::optional<Json> draft = load_draft();
    if (!draft) return std::string("none");
    std::string said;
    for (const Json& entry : (*draft)["documents"]) said += (said.empty() ? "" : ",") + entry["title"].get<std::string>();
    const bool aside = set_aside_draft_rest(*draft, MAX_OPEN_SCORES);
    const RestoredSession s = restore_draft_session(*draft, {.dirty = true});
    return said + fmt::format(" {} {}", s.documents.size(), aside && maybe_write_draft(s.documents, s.active_index).ok);
  });
  EXPECT_EQ(first.said(), "A1,A2,B1,B2,C1,C2 5 true") << "the live window's draft is not offered";
  // Only C2 is left for the next start, and declining it deletes it.
  Instance second([] {
    std::string said = offered_titles();
    clear_draft();  // No: deletes what it offered
    return said;
  });
  EXPECT_EQ(second.said(), "C2") << "the one the first could not open waits for the next start";
  second.end(0);
  first.end(SIGKILL);
  put_off.end(SIGKILL);
  Instance third([] { return offered_titles(); });
  // Once everyone has ended, first's five restored documents and put_off's L are offered, and C2
  // is gone.
  EXPECT_EQ(third.said(), "A1,A2,B1,B2,C1,L");
}

// A draft found damaged is moved aside under a ".bad" name of its own, never over an earlier
// one, and the documents that still read are offered: a draft cut short keeps the entries
// closed before the cut, a wrong-shaped one the entries that are whole.
TEST_F(Autosave, a_damaged_draft_is_set_aside_and_what_reads_is_offered) {
  // A two-entry draft with the second active, used as the source for the cut and damaged cases.
  const std::string two = build_draft_payload({doc("甲", "1 2 3"), doc("乙", "4 5 6")}, 1, std::string("昨天")).dump(2);
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> titles;
  } cases[] = {
      {"cut short after the first entry", two.substr(0, two.size() * 2 / 3), {"甲"}},
      {"cut inside a character", two.substr(0, two.find("甲") + 1), {}},
      {"garbage", "\x01\x02 not json {{", {}},
      {"a byte-order mark", "\xEF\xBB\xBF" + two, {"甲", "乙"}},
      {"documents not a list", R"({"version": 4, "documents": "1 2 3"})", {}},
      {"no entry a document", R"({"documents": [7, {"title": "丁", "body": 8}]})", {}},
      {"cut short after a list item", R"({"documents": [{"title": "丙", "body": "7"}, 7, )", {"丙"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in a user folder of its own.
    const fs::path user = dir_ / std::to_string(++n);
    ::setenv("NUMBRA_USER_DIR", user.c_str(), 1);
    const fs::path draft = user / "autosave" / "draft.json";
    write_file(draft.string(), c.bytes);
    // Only the first case plants an earlier .bad, so its set-aside copy goes to .bad.2.
    if (n == 1) write_file(draft.string() + ".bad", "an earlier one");
    std::vector<DraftDamage> damaged;
    // The damage list reports where the bad file was moved and how many entries were recovered
    // from it.
    const std::optional<Json> offered = load_draft(std::nullopt, &damaged);
    const fs::path bad = draft.string() + (n == 1 ? ".bad.2" : ".bad");
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].set_aside_as, bad.string());
    EXPECT_EQ(damaged[0].recovered, static_cast<int>(c.titles.size()));
    EXPECT_EQ(*files::read_bytes(bad), c.bytes) << "set aside as it was";
    std::vector<std::string> titles;
    if (offered)
      for (const Json& e : (*offered)["documents"]) titles.push_back(e["title"].get<std::string>());
    EXPECT_EQ(titles, c.titles);
    // Nothing of it is lost to the next write, and it is not offered twice.
    ASSERT_TRUE(maybe_write_draft({doc("新", "1")}, 0).ok);
    EXPECT_EQ(*files::read_bytes(bad), c.bytes);
    damaged.clear();
    load_draft(std::nullopt, &damaged);
    EXPECT_TRUE(damaged.empty());
  }
  // The earlier .bad planted in the first case is never overwritten.
  EXPECT_EQ(*files::read_bytes(dir_ / "1" / "autosave" / "draft.json.bad"), "an earlier one");
}
