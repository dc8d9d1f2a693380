/*
 * Tests the sample bank. key_midi turns note names into MIDI numbers. lookup, lookup_nearest_midi,
 * bank_coverage, bank_complete, bank_name and prefetch read a manifest.json under a root folder,
 * resolve each instrument kind's file entries, and load 16-bit PCM recordings with loop points; a
 * kind can borrow another kind's entries through "bank". The manifest stays cached until
 * reset_cache is called, so the Bank helper resets the cache when it is built, when it is
 * destroyed and after each manifest write. Loaded recordings are shared between lookups, one test
 * fills the cache from several threads, and the last test checks the shipped set in the build
 * folder.
 */
#include "numbra/audio/sound/sample_bank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/fixtures/audio_fixtures.h"
#include "numbra/audio/sound/sample_timbre.h"
#include "numbra/audio/sound/timbre.h"
#include "numbra/support/errors.h"

using namespace numbra::audio;
using fixtures::TempDir;

namespace {

// A sample folder written by the test: 16-bit files unless told otherwise.
class Bank {
 public:
  Bank() { reset_cache(); }
  ~Bank() { reset_cache(); }
  void wav(const std::string& rel, double seconds = 0.5, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
           int channels = 1, double hz = 440) {
    auto path = dir.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(fixtures::write_tone(path.string(), format, 44100, channels, seconds, hz, 0.5));
  }
  void manifest(const std::string& json) {
    fixtures::write_text(dir.file("manifest.json"), json);
    // Writing the manifest through this helper resets the cache; writing the file directly, as the
    // cache test does, leaves the old manifest cached.
    reset_cache();
  }
  std::filesystem::path root() const { return dir.path(); }
  TempDir dir;
};

// Builds a files object holding the first count natural keys as empty entries, with any extra text
// placed before the closing brace.
std::string files_json(int count, const std::string& extra = "") {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "\"" + NATURAL_KEYS[i] + "\":{}";
  return out + extra + "}";
}

}  // namespace

TEST(KeyMidi, ReadsDegreeSharpAndMarks) {
  // "1" is 72, each comma lowers it an octave and each apostrophe raises it one, so "1'," cancels
  // back to 72. "#" adds a semitone to natural 4's 77, giving 78. " 5 ' " shows that spaces are
  // ignored: 79 + 12 = 91.
  struct Case { const char* key; int want; } cases[] = {
      {"1", 72}, {"1,", 60}, {"1'", 84}, {"1''", 96}, {"#4", 78}, {"7,", 71}, {"1',", 72}, {" 5 ' ", 91},
  };
  for (const auto& c : cases) EXPECT_EQ(key_midi(c.key), c.want) << c.key;
  // Every invalid name throws ValueError, and the message quotes the input.
  for (const char* bad : {"8", "#", "x1", "1a", ""}) {
    try {
      key_midi(bad);
      FAIL() << bad;
    } catch (const numbra::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("非法音名：'") + bad + "'");
    }
  }
}

TEST(SampleBankTable, BankAliasLendsItsFilesAndOwnEntriesWin) {
  Bank b;
  b.wav("chromatic/4.wav");
  b.wav("own/4.wav");
  b.manifest(R"({"instruments":{
      "chromatic":{"files":{"3":{"path":"chromatic/4.wav","midi":76},"4":{"path":"chromatic/4.wav"},"5":{}}},
      "diatonic":{"bank":"chromatic"},
      "tremolo":{"bank":"chromatic","files":{"4":{"path":"own/4.wav","midi":"77.9"},"6":{}}}}})");
  EXPECT_EQ(bank_name("diatonic", b.root()), "chromatic");
  EXPECT_EQ(bank_name("chromatic", b.root()), "chromatic");
  // diatonic has no entries of its own and borrows chromatic's three keys. tremolo adds 4 and 6 to
  // the borrowed 3, 4 and 5, counting 4 once, for 4 of 21.
  EXPECT_EQ(bank_coverage("diatonic", b.root()), std::make_pair(3, 21));
  EXPECT_EQ(bank_coverage("tremolo", b.root()), std::make_pair(4, 21));
  auto own = lookup("tremolo", "4", 0, b.root());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->path, (b.root() / "own/4.wav").string());
  EXPECT_EQ(own->midi, 77);  // a numeric text, its fraction dropped
  auto borrowed = lookup("diatonic", "3", 0, b.root());
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->midi, 76);
  // An entry without a path is looked for under the requested kind, even from the bank.
  EXPECT_FALSE(lookup("diatonic", "5", 0, b.root()));
  b.wav("diatonic/5.wav");
  // Once diatonic/5.wav exists, the pathless entry resolves there and takes the pitch of its key
  // name, key_midi("5") = 79.
  EXPECT_EQ(lookup("diatonic", "5", 0, b.root())->midi, 79);
  EXPECT_EQ(prefetch("diatonic", b.root()), 3);
}

TEST(SampleBankLookup, LoopPointsAndDefaults) {
  Bank b;
  b.wav("k/1.wav", 1.0);
  // Entry 1 uses a backslash in its path and a loop start of 0. Entry 2 gives both loop points and
  // a midi of 0. Entry 3 places both loop points out of range.
  b.manifest(R"({"instruments":{"k":{"files":{
      "1":{"path":"k\\1.wav","loop_start_ms":0},
      "2":{"path":"k/1.wav","loop_start_ms":100,"loop_end_ms":500,"midi":0},
      "3":{"path":"k/1.wav","loop_start_ms":2000,"loop_end_ms":-1}}}}})");
  auto one = lookup("k", "1", 0, b.root());
  ASSERT_TRUE(one);
  // A loop_start_ms of 0 falls back to 2646 frames (60 ms), and the missing end falls back to
  // 35280 frames (80 % of the 44100 frames).
  EXPECT_EQ(one->loop_start, 2646);
  EXPECT_EQ(one->loop_end, 35280);
  EXPECT_EQ(one->sample_rate, 44100);
  EXPECT_EQ(one->samples->size(), 44100u);
  auto two = lookup("k", "2", 0, b.root());
  // 100 ms and 500 ms at 44100 Hz give 4410 and 22050 frames.
  EXPECT_EQ(two->loop_start, 4410);
  EXPECT_EQ(two->loop_end, 22050);
  EXPECT_EQ(two->midi, 0);  // 0 stays 0
  // A start of 2000 ms lies past the one-second file and an end of -1 is out of range, so both
  // land on the last frames.
  auto three = lookup("k", "3", 0, b.root());
  EXPECT_EQ(three->loop_start, 44098);  // clamped to count - 2
  EXPECT_EQ(three->loop_end, 44099);
  // The recording is read once and shared.
  EXPECT_EQ(one->samples.get(), two->samples.get());
  // An empty key finds nothing.
  EXPECT_FALSE(lookup("k", "", 0, b.root()));
}

TEST(SampleBankLookup, SharpBorrowsItsNaturalOnlyWithAShift) {
  Bank b;
  b.wav("k/4.wav");
  b.manifest(R"({"instruments":{"k":{"files":{"4":{"path":"k/4.wav"}}}}})");
  // With a shift of 1, "#4" is served by the natural "4" entry, and the returned midi of 77 is the
  // natural's own pitch. With a shift of 0 there is no match.
  auto sharp = lookup("k", "#4", 1, b.root());
  ASSERT_TRUE(sharp);
  EXPECT_EQ(sharp->key, "4");
  EXPECT_EQ(sharp->midi, 77);
  EXPECT_FALSE(lookup("k", "#4", 0, b.root()));
}

TEST(SampleBankLookup, NearestPitchPrefersTheHigherOnATie) {
  Bank b;
  b.wav("k/a.wav");
  b.wav("k/b.wav");
  b.manifest(R"({"instruments":{"k":{"files":{
      "5,":{"path":"k/a.wav","midi":67},"6,":{"path":"k/b.wav","midi":69},"bad":{"path":"k/b.wav"},"x":5}}}})");
  // 68 is one semitone from both 67 and 69, and the higher one wins. 20 is below every entry, so
  // the lowest entry is the nearest. The "bad" and "x" entries do not stop the search.
  EXPECT_EQ(lookup_nearest_midi("k", 68, b.root())->midi, 69);
  EXPECT_EQ(lookup_nearest_midi("k", 20, b.root())->midi, 67);
  EXPECT_FALSE(lookup_nearest_midi("none", 60, b.root()));
}

TEST(SampleBankFormats, StereoIsAveragedOtherWidthsAreRefused) {
  Bank b;
  b.wav("k/stereo.wav", 0.5, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);
  b.wav("k/u8.wav", 0.5, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  b.wav("k/s24.wav", 0.5, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  fixtures::write_text(b.dir.file("k/junk.wav"), "RIFF....WAVEjunk");
  b.manifest(R"({"instruments":{"k":{"files":{"1":{"path":"k/stereo.wav"},"2":{"path":"k/u8.wav"},
      "3":{"path":"k/s24.wav"},"4":{"path":"k/junk.wav"},"5":{"path":"k/missing.wav"}}}}})");
  auto stereo = lookup("k", "1", 0, b.root());
  ASSERT_TRUE(stereo);
  auto mono = load_pcm(b.root() / "k/stereo.wav");
  float peak = 0;
  for (float s : *stereo->samples) peak = std::max(peak, std::fabs(s));
  // Both channels carry the same 0.5 tone, so averaging them keeps the peak near 0.5.
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  // 8-bit, 24-bit, a file with a broken body and a missing file each make lookup return nothing,
  // while load_pcm throws for the 24-bit file.
  for (const char* key : {"2", "3", "4", "5"}) EXPECT_FALSE(lookup("k", key, 0, b.root())) << key;
  try {
    load_pcm(b.root() / "k/s24.wav");
    FAIL();
  } catch (const numbra::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "只要 16-bit PCM：" + (b.root() / "k/s24.wav").string());
  }
}

TEST(SampleBankManifest, BrokenManifestsHaveNoInstruments) {
  // A JSON array, invalid JSON, an empty file and a non-object instruments value all leave the
  // bank empty. Even so, a known kind still reports its 21 possible keys.
  for (const char* text : {"[1, 2]", "{not json", "", "{\"instruments\": 3}"}) {
    Bank b;
    b.wav("tremolo/1.wav");
    b.manifest(text);
    EXPECT_FALSE(lookup("tremolo", "1", 0, b.root())) << text;
    EXPECT_FALSE(lookup_nearest_midi("tremolo", 72, b.root()));
    EXPECT_EQ(bank_coverage("tremolo", b.root()), std::make_pair(0, 21));
    EXPECT_FALSE(bank_complete("tremolo", b.root()));
  }
}

TEST(SampleBankCoverage, CompleteFromNineTenthsOfTheKeys) {
  Bank b;
  // 20 of 21 keys counts as complete and 18 of 21 (about 0.86) does not. An unknown kind has 0
  // possible keys, and a missing root is never complete.
  b.manifest(R"({"instruments":{"tremolo":{"files":)" + files_json(20) + "}}}");
  EXPECT_TRUE(bank_complete("tremolo", b.root()));
  b.manifest(R"({"instruments":{"tremolo":{"files":)" + files_json(18) + "}}}");
  EXPECT_FALSE(bank_complete("tremolo", b.root()));
  EXPECT_FALSE(bank_complete("kazoo", b.root()));
  EXPECT_EQ(bank_coverage("kazoo", b.root()), std::make_pair(0, 0));
  EXPECT_FALSE(bank_complete("tremolo", b.root() / "absent"));
}

TEST(SampleBankCoverage, AutoTimbreFollowsCompleteness) {
  Bank b;
  b.manifest(R"({"instruments":{"tremolo":{"files":)" + files_json(19) + "}}}");
  // 19 of 21 is about 0.905, just over nine tenths, so auto picks samples. With 18 keys it falls
  // back to the oscillator.
  EXPECT_EQ(resolve_timbre("auto", "tremolo", b.root())->name(), "sample");
  b.manifest(R"({"instruments":{"tremolo":{"files":)" + files_json(18) + "}}}");
  EXPECT_EQ(resolve_timbre("auto", "tremolo", b.root())->name(), "osc");
}

TEST(SampleBankCache, ManifestIsReadOnceUntilReset) {
  Bank b;
  b.manifest(R"({"instruments":{}})");
  EXPECT_EQ(bank_coverage("tremolo", b.root()).first, 0);
  // The file is rewritten without reset_cache, so the cached empty manifest still answers.
  fixtures::write_text(b.dir.file("manifest.json"), R"({"instruments":{"tremolo":{"files":)" + files_json(21) + "}}}");
  EXPECT_EQ(bank_coverage("tremolo", b.root()).first, 0);
  reset_cache();
  EXPECT_EQ(bank_coverage("tremolo", b.root()).first, 21);
}

TEST(SampleBankCache, ThreadsFillTheSameEntriesSafely) {
  Bank b;
  b.wav("k/1.wav");
  b.manifest(R"({"instruments":{"k":{"files":{"1":{"path":"k/1.wav"}}}}})");
  std::vector<std::thread> threads;
  // Four threads each make 20 plain lookups and 20 nearest-pitch lookups against the same cold
  // cache.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(lookup("k", "1", 0, b.root()));
        EXPECT_TRUE(lookup_nearest_midi("k", 60 + i, b.root()));
      }
    });
  for (auto& t : threads) t.join();
}

TEST(ShippedSampleSet, EveryKindIsCompleteAndPlayable) {
  std::filesystem::path root = std::filesystem::path(NUMBRA_BUILD_DIR) / "assets" / "harmonica";
  ASSERT_TRUE(std::filesystem::exists(root / "manifest.json"));
  reset_cache();
  EXPECT_EQ(bank_coverage("chromatic", root), std::make_pair(21, 21));
  EXPECT_EQ(bank_coverage("diatonic", root), std::make_pair(21, 21));
  EXPECT_EQ(bank_coverage("tremolo", root), std::make_pair(20, 21));
  for (const char* kind : {"diatonic", "chromatic", "tremolo"}) EXPECT_TRUE(bank_complete(kind, root)) << kind;
  EXPECT_EQ(prefetch("chromatic", root), 22);
  EXPECT_EQ(prefetch("diatonic", root), 22);
  EXPECT_EQ(prefetch("tremolo", root), 20);
  auto one = lookup("diatonic", "1", 0, root);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->midi, 72);
  EXPECT_EQ(one->sample_rate, 44100);
  // The diatonic key "1" is MIDI 72 and lasts about 1.2 s at 44100 Hz.
  EXPECT_NEAR(static_cast<double>(one->samples->size()) / 44100, 1.2, 0.01);
  const auto& pcm = *one->samples;
  EXPECT_EQ(pcm[0], 0.0f);  // the attack rises from zero
  // Computes the root-mean-square level between two times given in seconds, turned into frame
  // indices at 44100 Hz.
  auto rms = [&](double from, double to) {
    double sum = 0;
    std::size_t a = static_cast<std::size_t>(from * 44100), b = static_cast<std::size_t>(to * 44100);
    for (std::size_t i = a; i < b; ++i) sum += pcm[i] * pcm[i];
    return std::sqrt(sum / static_cast<double>(b - a));
  };
  // Steady from 60 ms (the loop region lies inside), then a tail that dies away.
  EXPECT_LT(rms(0.0, 0.02), 0.5 * rms(0.1, 0.2));
  EXPECT_NEAR(rms(0.1, 0.2) / rms(0.8, 0.9), 1.0, 0.05);
  EXPECT_LT(rms(1.15, 1.2), 0.05 * rms(0.8, 0.9));
  EXPECT_EQ(pcm.back(), 0.0f);
  EXPECT_FALSE(lookup("tremolo", "2,", 0, root));
}
