/*
 * Tests selection playback. token_signature reduces a body to its tokens so layout-only edits keep
 * a PlayContext valid, and build_slot_map groups note hits by score position. PlayService starts,
 * polls, toggles, seeks and stops an audio::Player on a WAV file written with libsndfile. A
 * PlayContext ties a source file and a time window to the body's signature. play_invalidation and
 * poll compare that signature with the current body and check that the file still exists; on a
 * mismatch, a missing file or a failed player, the service drops its player and returns the
 * reason.
 */
#include "numbra/app/play_service.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "numbra/support/errors.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// A mono 16-bit WAV of a quiet tone.
std::string write_wav(const fs::path& path, double seconds) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // Three seconds at 44100 Hz is 132300 samples, longer than the 0.5 to 2.0 second window the
  // contexts use.
  std::vector<float> s(static_cast<std::size_t>(seconds * 44100));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.1 * std::sin(i * 0.03));
  sf_write_float(f, s.data(), static_cast<sf_count_t>(s.size()));
  sf_close(f);
  return path.string();
}

PlayContext context_for(const std::string& path, const std::string& body) {
  PlayContext c;
  c.path = path;
  c.start_seconds = 0.5;
  c.end_seconds = 2.0;
  // The two spans cover 0.5–1.0 s and 1.0–2.0 s, so the window from 0.5 to 2.0 lasts 1.5 s.
  c.index = audio::PlayIndex({audio::SpanEntry{0.5, 1.0, 0, 0, 72}, audio::SpanEntry{1.0, 2.0, 0, 1, 74}});
  c.body_signature = token_signature(body);
  return c;
}

// Tries up to 400 times, 5 ms apart (about two seconds). If the state never arrives, it returns
// the last snapshot anyway, so a timeout shows up as a later failed expectation.
audio::PlayerSnapshot wait_state(audio::Player& p, const std::string& state) {
  for (int i = 0; i < 400; ++i) {
    auto s = p.snapshot();
    if (s.state == state) return s;
    std::this_thread::sleep_for(5ms);
  }
  return p.snapshot();
}

}  // namespace

TEST(playback, body_signature_ignores_layout_only_changes) {
  const std::string base = token_signature("1 2 3 4 |\n5 6 7 1");
  // Spaces, blank lines, U+3000 and "#" comment lines are dropped from the signature. A "#"
  // directly before a digit is a sharp, so that line still counts.
  struct Case { const char* body; bool same; } cases[] = {
      {"  1 2  3 4|\n\n# a comment\n5 6 7 1  ", true},
      {"1 2 3 4 |\n#\n5\u30006 7 1", true},
      {"1 2 3 5 |\n5 6 7 1", false},
      {"1 2 3 4 |\n5 6 7 1\n#4 5 6 |", false},  // a sharp note line is no comment
      {"1 2 3 4 |\n5 6 7 1\n# 4 5 6", true},
  };
  for (const auto& c : cases) EXPECT_EQ(token_signature(c.body) == base, c.same) << c.body;
  // No body gives the empty signature.
  EXPECT_EQ(token_signature(std::nullopt), "");
}

TEST(playback, context_duration) {
  PlayContext c;
  c.start_seconds = 1.0;
  // Without spans the duration is 0. With spans it runs from the start to the last span's end: 1.0
  // to 4.0 gives 3.0. An explicit argument replaces that end (10.0 − 1.0 = 9.0), and an
  // end_seconds before the start gives 0.
  EXPECT_DOUBLE_EQ(c.duration(), 0.0);
  c.index = audio::PlayIndex({audio::SpanEntry{1.0, 2.5, 0, 0, 72}, audio::SpanEntry{2.5, 4.0, 0, 1, 72}});
  EXPECT_DOUBLE_EQ(c.duration(), 3.0);
  EXPECT_DOUBLE_EQ(c.duration(10.0), 9.0);
  c.end_seconds = 0.5;
  EXPECT_DOUBLE_EQ(c.duration(), 0.0);
}

TEST(playback, slot_map_holds_every_page_of_a_note) {
  ScoreLine line(2);
  for (int m = 0; m < 2; ++m)
    for (int s = 0; s < 2; ++s) line[m].notes.push_back(std::make_shared<Note>(Note{.num = "1"}));
  const Note* shared_note = line[1].notes[0].get();
  // Each hit lists note, an empty field, cx, a fourth value, then page. Map keys are (measure
  // counted across all lines, slot within the measure). The shared note sits at measure 1, slot 0
  // and keeps both of its hits in order; the null hit is skipped, and notes without hits get no
  // key.
  std::vector<NoteHit> hits = {
      {line[0].notes[0].get(), {}, 1, 1, 1},
      {shared_note, {}, 2, 2, 1},
      {shared_note, {}, 3, 3, 2},
      {nullptr, {}, 0, 0, 1},
  };
  const SlotMap map = build_slot_map(std::vector<ScoreLine>{line}, hits);
  EXPECT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at({1, 0}).size(), 2u);
  EXPECT_EQ(map.at({1, 0})[1].page, 2);
  EXPECT_FALSE(map.count({0, 1}));
}

// A long score's map: each note's hits in drawing order, however the hits of its notes
// interleave, and no key for a note without hits or for hits of notes outside the score.
TEST(playback, slot_map_of_a_long_score_keeps_each_notes_hits_in_drawing_order) {
  std::vector<ScoreLine> lines(30, ScoreLine(7));
  std::vector<const Note*> notes;
  for (auto& line : lines)
    for (auto& measure : line)
      for (int s = 0; s < 5; ++s) {
        measure.notes.push_back(std::make_shared<Note>(Note{.num = "1"}));
        notes.push_back(measure.notes.back().get());
      }
  const Note stranger{.num = "2"};
  std::vector<NoteHit> hits;
  for (std::size_t k = 0; k < 3 * notes.size(); ++k) {
    // Multiplying by 7919 scatters the note order so that one note's hits interleave with other
    // notes' hits. Every 97th hit points at a note outside the score.
    const std::size_t n = (k * 7919) % notes.size();
    if (n % 11 == 3) continue;  // some notes have no hit
    hits.push_back({k % 97 == 0 ? &stranger : notes[n], {}, double(k), 0, int(k % 5) + 1});
  }
  const SlotMap map = build_slot_map(lines, hits);
  SlotMap expected;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    std::vector<NoteHit> own;
    for (const NoteHit& h : hits)
      if (h.note == notes[i]) own.push_back(h);
    // The expected map is built by brute force in hit order. Each measure holds five notes, so
    // note i has key (i/5, i%5).
    if (!own.empty()) expected[{int(i / 5), int(i % 5)}] = std::move(own);
  }
  ASSERT_EQ(map.size(), expected.size());
  for (const auto& [key, own] : expected) {
    ASSERT_TRUE(map.count(key)) << key.first << "," << key.second;
    const auto& got = map.at(key);
    ASSERT_EQ(got.size(), own.size());
    for (std::size_t k = 0; k < own.size(); ++k) EXPECT_EQ(got[k].cx, own[k].cx) << key.first << "," << key.second;
  }
}

TEST(play_service, invalidation_and_missing_files) {
  TempDir dir;
  const std::string body = "1 2 | 3 4";
  const std::string wav = write_wav(dir.path() / "take.wav", 3.0);
  PlayContext c = context_for(wav, body);
  // A layout-only edit leaves the context valid with an empty reason, while a changed note
  // invalidates it.
  EXPECT_EQ(play_invalidation(c, "  1 2|3 4 \n\n# x"), "");
  EXPECT_EQ(play_invalidation(c, "1 2 | 3 5"), "谱面已修改，选段播放已停用（重新生成可恢复）");
  // The file check runs only once the signature matches. start then refuses with the same message
  // and creates no player.
  fs::remove(wav);
  EXPECT_EQ(play_invalidation(c, body), "找不到源音频：" + wav);
  PlayService service;
  EXPECT_EQ(service.start(c), "找不到源音频：" + wav);
  EXPECT_EQ(service.player(), nullptr);
}

TEST(play_service, plays_polls_and_stops_on_an_edited_body) {
  TempDir dir;
  const std::string body = "1 2 | 3 4";
  PlayContext c = context_for(write_wav(dir.path() / "take.wav", 3.0), body);
  PlayService service;
  // A poll with no player reports Idle.
  EXPECT_EQ(service.poll(&c, body).kind, PollKind::Idle);
  ASSERT_EQ(service.start_with_body(c, body), "");
  ASSERT_NE(service.player(), nullptr);
  wait_state(*service.player(), audio::STATE_PLAYING);
  // Just after playback starts, the position relative to the window start reads 0.
  PlayPollResult r = service.poll(&c, body, true);
  EXPECT_EQ(r.kind, PollKind::Continue);
  EXPECT_DOUBLE_EQ(r.relative_position, 0.0);
  EXPECT_DOUBLE_EQ(service.duration(&c), 1.5);

  // toggle alternates between pause and resume and returns the matching status text.
  EXPECT_EQ(service.toggle(c, body), "已暂停");
  EXPECT_EQ(service.toggle(c, body), "继续播放");

  // A body with a changed note stops and drops the player, and reports the same text
  // play_invalidation gave.
  r = service.poll(&c, "1 2 | 3 3");
  EXPECT_EQ(r.kind, PollKind::Invalid);
  EXPECT_EQ(r.reason, "谱面已修改，选段播放已停用（重新生成可恢复）");
  EXPECT_EQ(service.player(), nullptr);
}

TEST(play_service, seek_without_player_starts_or_reports_the_refusal) {
  TempDir dir;
  const std::string body = "1 2 | 3 4";
  PlayContext c = context_for(write_wav(dir.path() / "take.wav", 3.0), body);
  PlayService service;
  // A seek with no player starts one at the sought time, 1.2 s.
  EXPECT_EQ(service.seek(c, body, 1.2), "");
  ASSERT_NE(service.player(), nullptr);
  EXPECT_DOUBLE_EQ(service.player()->segment_start(), 1.2);
  service.stop();
  // A seek to 2.0, the window's end, is refused with an explanatory text, and no player is left
  // behind.
  const std::string refusal = service.seek(c, body, 2.0);
  EXPECT_NE(refusal, "");
  EXPECT_NE(refusal.find("必须晚于起点"), std::string::npos) << refusal;
  EXPECT_EQ(service.player(), nullptr);
}

TEST(play_service, device_failure_is_reported_once_prefixed) {
  TempDir dir;
  const std::string body = "1 2 | 3 4";
  PlayContext c = context_for(write_wav(dir.path() / "take.wav", 3.0), body);
  // The device factory throws, yet start still returns no error; the failure appears later as
  // STATE_FAILED.
  PlayService service([](audio::SampleFormat, int, int) -> std::shared_ptr<audio::OutputDevice> {
    throw RuntimeError("no device");
  });
  ASSERT_EQ(service.start(c), "");
  wait_state(*service.player(), audio::STATE_FAILED);
  const PlayPollResult r = service.poll(&c, body);
  EXPECT_EQ(r.kind, PollKind::Failed);
  // The failure prefix appears at position 0 and nowhere after it, so it is added only once.
  EXPECT_EQ(r.reason.rfind("播放失败", 0), 0u);
  EXPECT_EQ(r.reason.find("播放失败", 3), std::string::npos) << r.reason;
  EXPECT_EQ(service.player(), nullptr);
}
