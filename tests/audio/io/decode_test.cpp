/*
 * Tests decode_track, probe_file and find_ffmpeg against files built on the spot in a temporary
 * directory: tones and hand-written samples through libsndfile, broken or empty files, sparse WAVs
 * and ffmpeg-made M4A. Each test compares the returned DecodedAudio fields, or the exact text of
 * the caught AudioDecodeError, with values worked out from how the file was written. Tests that
 * need ffmpeg skip when none is found. The memory tests decode in a forked child under an
 * address-space limit, so running out ends only the child. Several tests set NUMBRA_FFMPEG to
 * choose which executable counts as ffmpeg.
 */
#include "numbra/audio/io/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/fixtures/audio_fixtures.h"
#include "numbra/support/files.h"
#include "numbra/support/process.h"

using namespace numbra::audio;
using fixtures::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Returns the text of the AudioDecodeError that decoding `path` at `rate` raises, as caught by
// test_support::error_of, so tests can compare whole messages.
std::string decode_error(const std::string& path, int rate = 22050) {
  return test_support::error_of<AudioDecodeError>([&] { decode_track(path, rate); });
}

// Largest absolute sample value, computed in double; an empty vector gives 0 because p starts
// there.
double peak_of(const std::vector<float>& v) {
  double p = 0;
  for (float s : v) p = std::max(p, std::fabs(static_cast<double>(s)));
  return p;
}

// Encodes `wav` to AAC in an ipod (M4A) container with the ffmpeg found on PATH. Returns false
// when there is no ffmpeg or it exits non-zero, and callers skip in that case.
bool make_m4a(const std::string& wav, const std::string& m4a) {
  auto ffmpeg = numbra::process::which("ffmpeg");
  if (!ffmpeg) return false;
  // The file: prefix makes ffmpeg treat the output name as a plain path even when it looks like a
  // protocol, as the pipe:1.m4a name does. -y overwrites any old file, and the 60-second timeout
  // bounds the run.
  auto r = numbra::process::run({*ffmpeg, "-v", "error", "-y", "-i", wav, "-c:a", "aac", "-f", "ipod", "file:" + m4a},
                                {.timeout_seconds = 60});
  return r.exit_code == 0;
}

}  // namespace

// Each case writes one second of a 44.1 kHz stereo tone at quarter scale and decodes it to 22050
// Hz, so about 22050 frames come back. tolerance_frames is how far each format's length may stray:
// lossless ones only by resampling rounding, Ogg and MP3 by their codec delay.
TEST(DecodeTrack, DecodesEachInProcessFormatToMonoAtTheRate) {
  TempDir dir;
  struct Case { const char* name; int format; double tolerance_frames; } cases[] = {
      {"tone.wav", fixtures::WAV16, 2},
      {"tone.flac", fixtures::FLAC16, 2},
      {"tone.ogg", fixtures::OGG, 64},
      {"tone.mp3", fixtures::MP3, 2400},  // encoder delay and padding
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    ASSERT_TRUE(fixtures::write_tone(path, c.format, 44100, 2, 1.0, 440.0, 0.25)) << c.name;
    DecodedAudio d = decode_track(path, 22050);
    EXPECT_EQ(d.sample_rate, 22050) << c.name;
    EXPECT_NEAR(static_cast<double>(d.samples.size()), 22050.0, c.tolerance_frames) << c.name;
    // duration must be exactly the kept sample count divided by the rate.
    EXPECT_NEAR(d.duration, static_cast<double>(d.samples.size()) / 22050, 1e-12);
    // With no span given, the span runs from 0 to the end of the source, so end_seconds equals
    // source_duration.
    EXPECT_EQ(d.start_seconds, 0.0);
    EXPECT_DOUBLE_EQ(d.end_seconds, d.source_duration);
    // Never normalised: the quarter-scale tone stays at a quarter.
    EXPECT_NEAR(peak_of(d.samples), 0.25, 0.03) << c.name;
    // One second is far below the 900 seconds that the two-argument call keeps in the
    // long-recording test, so nothing is cut.
    EXPECT_FALSE(d.truncated);
  }
}

// Stereo frames of 0.5 and -0.1 must come out as their mean, (0.5 + -0.1) / 2 = 0.2, in each of
// the 800 mono samples. The rate is the file's own, so no resampling blurs the check.
TEST(DecodeTrack, AveragesChannels) {
  TempDir dir;
  std::string path = dir.file("dc.wav");
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> frames;
  for (int i = 0; i < 800; ++i) frames.insert(frames.end(), {0.5f, -0.1f});
  sf_writef_float(f, frames.data(), 800);
  sf_close(f);
  DecodedAudio d = decode_track(path, 8000);
  ASSERT_EQ(d.samples.size(), 800u);
  for (float s : d.samples) ASSERT_NEAR(s, 0.2f, 1e-6);
}

// 16-bit files are mixed from their integers: the values must be those of the same
// samples stored as floats, over several chunks, for any channel count, resampled or not.
TEST(DecodeTrack, SixteenBitFilesGiveTheValuesOfTheirFloatCopies) {
  TempDir dir;
  const long frames = 40000;
  for (int format : {fixtures::WAV16, fixtures::FLAC16}) {
    for (int channels : {1, 2, 3}) {
      std::vector<short> ints(static_cast<std::size_t>(frames * channels));
      std::vector<float> floats(ints.size());
      for (std::size_t i = 0; i < ints.size(); ++i) {
        // Stepping by 7919 modulo 65536 and shifting down by 32768 keeps every value in the 16-bit
        // range -32768..32767 in a scattered order. Dividing by 32768 gives floats that hold each
        // value exactly.
        ints[i] = static_cast<short>(static_cast<long>((i * 7919) % 65536) - 32768);
        floats[i] = static_cast<float>(ints[i]) / 32768.0f;
      }
      SF_INFO info{};
      info.samplerate = 8000;
      info.channels = channels;
      info.format = format;
      const std::string pcm = dir.file(format == fixtures::WAV16 ? "pcm.wav" : "pcm.flac");
      SNDFILE* f = sf_open(pcm.c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr);
      sf_writef_short(f, ints.data(), frames);
      sf_close(f);
      // The same SF_INFO is reused for the float copy with only the format changed, so both files
      // share rate, channel count and frame count.
      info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      const std::string flt = dir.file("float.wav");
      f = sf_open(flt.c_str(), SFM_WRITE, &info);
      ASSERT_NE(f, nullptr);
      sf_writef_float(f, floats.data(), frames);
      sf_close(f);
      for (int rate : {8000, 22050}) {
        const auto a = decode_track(pcm, rate).samples;
        const auto b = decode_track(flt, rate).samples;
        ASSERT_EQ(a.size(), b.size()) << format << " " << channels << " " << rate;
        // operator== demands bit-identical samples, not near ones: integer input must reach the
        // same floats as the float file through mixing and resampling.
        EXPECT_TRUE(a == b) << format << " " << channels << " " << rate;
      }
    }
  }
}

// An 1800-second file at 1000 Hz. With a 900-second cap and no span, the first 900 seconds are
// kept and truncated is set, while source_duration and end_seconds still report the full 1800.
TEST(DecodeTrack, CutsTheSpanBeforeTheCap) {
  TempDir dir;
  std::string path = dir.file("long.wav");
  ASSERT_TRUE(fixtures::write_tone(path, fixtures::WAV16, 1000, 1, 1800.0, 50.0));
  DecodedAudio whole = decode_track(path, 1000, 900.0, 0.0, std::nullopt);
  EXPECT_TRUE(whole.truncated);
  EXPECT_EQ(whole.duration, 900.0);
  EXPECT_EQ(whole.source_duration, 1800.0);
  EXPECT_EQ(whole.end_seconds, 1800.0);

  // Starting at 600 leaves 1200 seconds, so the cap cuts again, to 900 × 1000 = 900000 samples.
  // end_seconds stays at the file's end, not where the cap stopped.
  DecodedAudio span = decode_track(path, 1000, 900.0, 600.0, std::nullopt);
  EXPECT_TRUE(span.truncated);
  EXPECT_EQ(span.samples.size(), 900000u);
  EXPECT_EQ(span.start_seconds, 600.0);
  EXPECT_EQ(span.end_seconds, 1800.0);
  // The kept samples begin at 10:00 of the file.
  EXPECT_EQ(span.samples[0], whole.samples[600000]);

  // A cap of 0 means no cap: the span from 1.0 to 2.5 keeps (2.5 − 1.0) × 1000 = 1500 samples and
  // is not marked truncated.
  DecodedAudio uncapped = decode_track(path, 1000, 0.0, 1.0, 2.5);
  EXPECT_FALSE(uncapped.truncated);
  EXPECT_EQ(uncapped.samples.size(), 1500u);
}

TEST(DecodeTrack, ReportsBadSpansWithTheFileName) {
  TempDir dir;
  std::string path = dir.file("short.wav");
  ASSERT_TRUE(fixtures::write_tone(path, fixtures::WAV16, 8000, 1, 2.0));
  try {
    // A 2-second file asked to start at 5 seconds is refused. The message names the file by its
    // base name and gives both times as m:ss.
    decode_track(path, 8000, 900.0, 5.0);
    FAIL();
  } catch (const AudioDecodeError& e) {
    EXPECT_STREQ(e.what(), "short.wav：起点 0:05 超出音频长度 0:02");
  }
}

// Covers each way a path can fail: missing, a directory, a FIFO, an unsupported extension, a
// zero-byte file and content no decoder recognises, each with its exact message. Names outside
// ASCII must reach the text unchanged.
TEST(DecodeTrack, RejectsMissingUnsupportedAndBrokenFiles) {
  TempDir dir;
  std::string movie = dir.file("clip.mp4");
  fixtures::write_text(movie, "not a movie");
  std::string text_mp3 = dir.file("notes.mp3");
  fixtures::write_text(text_mp3, "this is just text, not an mpeg stream at all\n");
  std::string empty_ascii = dir.file("empty.wav");
  fixtures::write_text(empty_ascii, "");
  std::string empty_cn = dir.file("空白录音.wav");
  fixtures::write_text(empty_cn, "");
  std::string garbage_cn = dir.file("坏文件.flac");
  fixtures::write_text(garbage_cn, std::string(1000, '\x7f'));

  // A missing path is reported with its full path, while the later format messages use only the
  // base name.
  EXPECT_EQ(decode_error(dir.file("nope.wav")), "找不到音频文件：" + dir.file("nope.wav"));
  std::filesystem::create_directories(dir.file("folder.wav"));
  // mkfifo creates a named pipe, so the check for non-regular files sees a pipe rather than a
  // missing file.
  ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0644), 0);
  EXPECT_EQ(decode_error(dir.file("folder.wav")), "音频文件不是普通文件（是文件夹）：" + dir.file("folder.wav"));
  EXPECT_EQ(decode_error(dir.file("pipe.wav")), "音频文件不是普通文件（是管道）：" + dir.file("pipe.wav"));
  EXPECT_EQ(decode_error(movie), "clip.mp4：不支持 .mp4 格式。可用的有 .wav、.mp3、.flac、.ogg、.m4a、.aac。");
  // This zero-byte file under a non-ASCII name gives a different sentence from empty.wav below,
  // which gets the decode-failure wording.
  EXPECT_EQ(decode_error(empty_cn), "空白录音.wav 是空文件（0 字节）");
  std::string empty_mp3 = dir.file("empty.mp3");
  fixtures::write_text(empty_mp3, "");
  // In the program's words, not the decoder's English ("File does not exist or is not a
  // regular file (possibly a pipe?)" for a file that plainly exists).
  const std::pair<std::string, std::string> broken[] = {
      {text_mp3, "认不出音频格式"}, {empty_ascii, "文件是空的（0 字节）"},
      {empty_mp3, "文件是空的（0 字节）"}, {garbage_cn, "认不出音频格式"}};
  // Stderr is captured around each decode and must stay empty. The reason must appear inside the
  // fixed decode-failure sentence, after the base name.
  for (const auto& [path, reason] : broken) {
    std::string base = std::filesystem::path(path).filename().string();
    ::testing::internal::CaptureStderr();
    std::string msg = decode_error(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the decoder's own notes stay off the terminal";
    EXPECT_EQ(msg, base + " 解码失败：" + reason + "\n常见原因：文件损坏、其实是视频容器、或扩展名与实际格式不符。");
  }
}

TEST(DecodeTrack, TruncatedFilesFailCleanlyOrKeepWhatIsThere) {
  TempDir dir;
  std::string full = dir.file("full.wav");
  ASSERT_TRUE(fixtures::write_tone(full, fixtures::WAV16, 8000, 1, 1.0));
  // These are prefixes of a valid one-second 8 kHz mono WAV. 20 bytes stop inside the header and
  // must fail, while 44 header bytes plus 2000 data bytes hold 2000 / 2 = 1000 complete 16-bit
  // samples, which are kept.
  auto bytes = *numbra::files::read_bytes(full);
  std::string cut_header = dir.file("cut_header.wav");
  fixtures::write_text(cut_header, bytes.substr(0, 20));
  std::string cut_data = dir.file("cut_data.wav");
  fixtures::write_text(cut_data, bytes.substr(0, 44 + 2000));
  EXPECT_THAT(decode_error(cut_header), StartsWith("cut_header.wav 解码失败："));
  DecodedAudio d = decode_track(cut_data, 8000);
  EXPECT_EQ(d.samples.size(), 1000u);
}

// The extension is wrong in both directions. Getting 0.5 seconds × 8000 Hz = 4000 samples from
// each shows that it was decoded by its real content.
TEST(DecodeTrack, MislabelledFilesDecodeByTheirContent) {
  TempDir dir;
  std::string flac_as_wav = dir.file("really_flac.wav");
  ASSERT_TRUE(fixtures::write_tone(flac_as_wav, fixtures::FLAC16, 8000, 1, 0.5));
  std::string wav_as_ogg = dir.file("really_wav.ogg");
  ASSERT_TRUE(fixtures::write_tone(wav_as_ogg, fixtures::WAV16, 8000, 1, 0.5));
  EXPECT_EQ(decode_track(flac_as_wav, 8000).samples.size(), 4000u);
  EXPECT_EQ(decode_track(wav_as_ogg, 8000).samples.size(), 4000u);
}

// A file with no extension is not refused as unsupported; the in-process decoder reads its WAV
// content.
TEST(DecodeTrack, FileWithoutSuffixGoesToTheInProcessDecoder) {
  TempDir dir;
  std::string path = dir.file("recording");
  ASSERT_TRUE(fixtures::write_tone(path, fixtures::WAV16, 8000, 1, 0.5));
  EXPECT_EQ(decode_track(path, 8000).samples.size(), 4000u);
}

TEST(DecodeFfmpeg, DecodesM4aEvenUnderAProtocolLikeName) {
  TempDir dir;
  std::string wav = dir.file("src.wav");
  ASSERT_TRUE(fixtures::write_tone(wav, fixtures::WAV16, 44100, 1, 1.0, 440.0, 0.25));
  // The name begins like ffmpeg's pipe: protocol, and decoding must still read the file itself.
  std::string m4a = dir.file("pipe:1.m4a");
  if (!make_m4a(wav, m4a)) GTEST_SKIP() << "ffmpeg cannot write AAC here";
  DecodedAudio d = decode_track(m4a, 22050);
  EXPECT_EQ(d.sample_rate, 22050);
  // AAC adds encoder delay and padding, hence the 2048-sample tolerance around one second at 22050
  // Hz.
  EXPECT_NEAR(static_cast<double>(d.samples.size()), 22050.0, 2048);
  EXPECT_NEAR(peak_of(d.samples), 0.25, 0.05);
  // probe_file reports which decoder handled the file: ffmpeg here, libsndfile for WAV.
  EXPECT_EQ(probe_file(m4a)["decoder"], "ffmpeg");
}

TEST(DecodeFfmpeg, ReportsAFailedDecodeWithItsErrorTail) {
  TempDir dir;
  std::string bad = dir.file("broken.m4a");
  fixtures::write_text(bad, "no audio inside");
  if (!find_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  std::string msg = decode_error(bad);
  // The message must begin with ffmpeg's exit status and end with the fixed list of likely causes,
  // whatever ffmpeg printed between them.
  EXPECT_THAT(msg, StartsWith("broken.m4a：ffmpeg 解码失败（exit 1）。\n"));
  EXPECT_THAT(msg, EndsWith("\n常见原因：文件损坏、受 DRM 保护、或扩展名与实际格式不符。"));
}

TEST(DecodeFfmpeg, NamedExecutableThatDoesNotExist) {
  TempDir dir;
  std::string m4a = dir.file("song.m4a");
  fixtures::write_text(m4a, "x");
  std::string fake = dir.file("bin/ffmpeg-missing");
  ::setenv("NUMBRA_FFMPEG", fake.c_str(), 1);
  // NUMBRA_FFMPEG names the executable outright. find_ffmpeg returns it even though no such file
  // exists, and decoding then reports that path as missing.
  EXPECT_EQ(find_ffmpeg(), fake);
  EXPECT_EQ(decode_error(m4a), "song.m4a：找不到 ffmpeg（" + fake + "）。文件或文件夹不存在");
  ::unsetenv("NUMBRA_FFMPEG");
}

TEST(DecodeFfmpeg, MissingEverywhereExplainsTheTwoRemedies) {
  TempDir dir;
  std::string m4a = dir.file("song.aac");
  fixtures::write_text(m4a, "x");
  ::unsetenv("NUMBRA_FFMPEG");
  ::setenv("PATH", dir.path().c_str(), 1);
  // NUMBRA_FFMPEG is unset and PATH holds only the temporary directory, so no ffmpeg can be found.
  // The message must offer both remedies, one of which names the variable.
  std::string msg = decode_error(m4a);
  EXPECT_THAT(msg, StartsWith("song.aac：解码 .aac 需要 ffmpeg，但这台机器上没找到 ffmpeg.exe。\n两种办法任选：\n"));
  EXPECT_THAT(msg, HasSubstr("NUMBRA_FFMPEG"));
}

// 4410 samples at 22050 Hz make 0.2 seconds. The keys must come out in this fixed order when
// iterated.
TEST(ProbeFile, ReportsLevelsInOrder) {
  TempDir dir;
  std::string path = dir.file("levels.wav");
  std::vector<float> s(4410, 0.5f);
  s[0] = 1.0f;
  s[1] = -0.9995f;
  fixtures::write_samples(path, s, 22050);
  Json j = probe_file(path);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "sample_rate", "channels", "frames", "duration", "peak", "rms",
                                            "clipped", "dtype", "decoder", "fftw3", "miniaudio"}));
  EXPECT_EQ(j["path"], path);
  EXPECT_EQ(j["frames"], 4410);
  EXPECT_EQ(j["duration"], 0.2);
  EXPECT_EQ(j["peak"], 1.0);
  // 2 / 4410 ≈ 0.0004535, which shows as 0.000454 at six places, so the -0.9995 sample must count
  // as clipped along with the 1.0 one.
  EXPECT_EQ(j["clipped"], 0.000454);
  EXPECT_EQ(j["dtype"], "float32");
  EXPECT_EQ(j["decoder"], "libsndfile");
  EXPECT_THAT(j["miniaudio"].get<std::string>(), HasSubstr("libsndfile"));
}

// An MP3 header may claim any length: a tiny file that says it holds seven hours decodes to
// what it holds, within a memory limit its claim alone would exceed.
TEST(DecodeTrack, AHeaderClaimingHoursReservesNoMoreThanTheFileCanHold) {
  TempDir dir;
  const std::string path = dir.file("claims_hours.mp3");
  ASSERT_TRUE(fixtures::write_tone(path, fixtures::MP3, 44100, 1, 0.1));
  std::string bytes = *numbra::files::read_bytes(path);
  // The Xing or Info tag carries the frame count that gives the claimed length. The loop below
  // overwrites the four bytes at tag+8, most significant byte first.
  std::size_t tag = bytes.find("Xing");
  if (tag == std::string::npos) tag = bytes.find("Info");
  if (tag == std::string::npos) GTEST_SKIP() << "the encoder wrote no frame-count header";
  const std::uint32_t frames = 1040000;  // about 1.2 billion samples, 4.8 GB of floats
  for (int i = 0; i < 4; ++i) bytes[tag + 8 + i] = static_cast<char>(frames >> (24 - 8 * i));
  fixtures::write_text(path, bytes);
  for (const int rate : {44100, 22050}) {
    // Each rate decodes in a forked child limited to 2 GiB of address space, far below what the
    // claim would need. The exit code reports the result: 0 when fewer than one second of samples
    // come back, 2 when more do, 3 for an out-of-memory message, 4 for any other AudioError.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{std::size_t(2) << 30, std::size_t(2) << 30};
      ::setrlimit(RLIMIT_AS, &limit);
      int code = 0;
      try {
        code = decode_track(path, rate).samples.size() < std::size_t(rate) ? 0 : 2;
      } catch (const AudioError& e) {
        code = std::string(e.what()).find("内存不足") != std::string::npos ? 3 : 4;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exception other than AudioError ends the child without a normal exit, and this assertion
    // catches that.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "at " << rate << " Hz (3: out of memory)";
  }
}

// Decoding keeps only what the span and the cap will use: the samples, the file's length and
// the span must be those of decoding the whole file and cutting it, whichever way the file
// is read (resampled or not, by path, through a descriptor, by ffmpeg).
TEST(DecodeTrack, ASpanGivesTheSamplesOfTheWholeFileCut) {
  TempDir dir;
  // Lengths such as 20 s + 1 frame or 60 s + 3 frames are not whole seconds, so when resampled the
  // file's end falls between output frames.
  struct File { const char* name; int format; int rate; int channels; long frames; } files[] = {
      {"a.wav", fixtures::WAV16, 44100, 2, 44100 * 20 + 1},
      {"b.flac", fixtures::FLAC16, 48000, 1, 48000 * 20 + 7},
      {"c.ogg", fixtures::OGG, 44100, 2, 44100 * 20},
      {"d.mp3", fixtures::MP3, 44100, 1, 44100 * 20},
      {"e.wav", fixtures::WAV16, 8000, 1, 8000 * 60 + 3},
  };
  struct Span { double start; std::optional<double> end; double cap; } spans[] = {
      {0.0, std::nullopt, 4.0},    // the cap alone
      {2.5, 5.5, 900.0},           // a span well before the end
      {2.0, std::nullopt, 1.5},    // the cap counted from the start
      {15.0, 99.0, 900.0},         // an end past the file's
  };
  std::vector<std::string> paths;
  for (const File& f : files) {
    const std::string path = dir.file(f.name);
    ASSERT_TRUE(fixtures::write_tone(path, f.format, f.rate, f.channels, static_cast<double>(f.frames) / f.rate))
        << f.name;
    paths.push_back(path);
  }
  // Under a name outside ASCII, and a WAV that ffmpeg reads by its content.
  std::filesystem::copy_file(paths[1], dir.file("长录音.flac"));
  paths.push_back(dir.file("长录音.flac"));
  // The .m4a copy holds WAV bytes and is added only when ffmpeg exists, because its extension
  // routes it to ffmpeg.
  if (find_ffmpeg()) {
    std::filesystem::copy_file(paths[0], dir.file("a.m4a"));
    paths.push_back(dir.file("a.m4a"));
  }
  for (const std::string& path : paths) {
    // The file's own rate is read with libsndfile, so each file decodes once unresampled and once
    // at 22050 Hz. The .m4a copy opens here too because its bytes are WAV.
    int own_rate = 0;
    {
      SF_INFO info{};
      SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr) << path;
      own_rate = info.samplerate;
      sf_close(f);
    }
    for (const int rate : {own_rate, 22050}) {
      // A cap of 0 decodes the whole file, the reference that every span is cut from.
      const DecodedAudio whole = decode_track(path, rate, 0.0);
      const auto n = static_cast<long>(whole.samples.size());
      for (const Span& s : spans) {
        const std::string what = path + " at " + std::to_string(rate) + " from " + std::to_string(s.start);
        const DecodedAudio part = decode_track(path, rate, s.cap, s.start, s.end);
        // Example, e.wav at 8000 Hz with start 2.0 and cap 1.5: end is the source length, first =
        // 16000, last = n = 480003, kept = min(464003, 12000) = 12000, so truncated must be true.
        // With start 15 and end 99, end is clipped to the file and kept = 480003 − 120000 =
        // 360003.
        const double end = std::min(s.end.value_or(whole.source_duration), whole.source_duration);
        const long first = std::lround(s.start * rate);
        const long last = std::min(n, std::lround(end * rate));
        const long kept = std::min(last - first, static_cast<long>(s.cap * rate));
        EXPECT_EQ(part.source_duration, whole.source_duration) << what;
        EXPECT_EQ(part.start_seconds, s.start) << what;
        EXPECT_EQ(part.end_seconds, end) << what;
        EXPECT_EQ(part.truncated, kept < last - first) << what;
        ASSERT_EQ(static_cast<long>(part.samples.size()), kept) << what;
        // The kept samples must match the whole decode bit for bit from frame `first` on, so
        // decoding a span may not resample or mix differently from decoding the whole file.
        EXPECT_TRUE(std::equal(part.samples.begin(), part.samples.end(), whole.samples.begin() + first)) << what;
      }
    }
  }
}

namespace {

// A canonical WAV header announcing `seconds` of 16-bit mono, then a hole that long: hours
// of silence that take no disk space.
std::string sparse_wav(const TempDir& dir, const std::string& name, int rate, double seconds) {
  // Encodes the low `bytes` bytes of v in little-endian order, as RIFF headers store numbers.
  auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  // data is the byte size of the samples, two bytes per frame. Three hours at 8000 Hz give 10800 ×
  // 8000 × 2 = 172800000.
  const auto r = static_cast<std::uint32_t>(rate), data = static_cast<std::uint32_t>(seconds * rate) * 2;
  // The 44-byte canonical header: RIFF size 36 + data, then a 16-byte fmt chunk for PCM (format 1)
  // with one channel, the rate, byte rate 2 × rate, block align 2 and 16 bits, then the data chunk
  // size.
  const std::string header = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(r, 4) +
                             le(2 * r, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  const std::string path = dir.file(name);
  fixtures::write_text(path, header);
  // resize_file extends the file past the header with a hole, so the announced samples read as
  // zeros without ever being written.
  std::filesystem::resize_file(path, header.size() + data);
  return path;
}

// Runs `body` in a child whose address space may grow by `headroom` bytes beyond what it
// holds at the fork; the child's exit code, or -1 when it did not exit.
template <class Body>
int with_memory_headroom(std::size_t headroom, Body body) {
  // The limit is set only in the child, so the test process keeps its own. A failed fork and a
  // child killed by a signal both give -1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    // The first field of /proc/self/statm is the total program size in pages. If it cannot be
    // read, the limit falls to the headroom alone.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// Three hours of 8 kHz mono are 330 MB of samples; the 900 seconds analysed are 29 MB.
// Within 128 MB more, the span decodes (by path, through a descriptor, from ffmpeg's output),
// and decoding the whole says that the recording is too long and a span helps, not that
// the file is damaged.
TEST(DecodeTrack, ALongRecordingDecodesItsSpanInMemoryTheWholeWouldExceed) {
  TempDir dir;
  const std::string wav = sparse_wav(dir, "three_hours.wav", 8000, 3 * 3600.0);
  // The symlink presents the same sparse file under a name outside ASCII.
  std::filesystem::create_symlink(wav, dir.file("三小时.wav"));
  // A stand-in for ffmpeg that prints the three hours of silence: the real one cannot load
  // its libraries under the limit, which its child inherits.
  const std::string fake = dir.file("ffmpeg");
  // The script prints 3 × 3600 × 8000 × 4 = 345600000 zero bytes, three hours of 8 kHz mono at 4
  // bytes per sample, whatever arguments it gets.
  fixtures::write_text(fake, "#!/bin/sh\nexec head -c " + std::to_string(3 * 3600 * 8000 * 4) + " /dev/zero\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // A one-byte .m4a sends decode_track to the executable in NUMBRA_FFMPEG, which never reads the
  // file.
  fixtures::write_text(dir.file("three_hours.m4a"), "x");
  ::setenv("NUMBRA_FFMPEG", fake.c_str(), 1);
  const std::vector<std::string> paths = {wav, dir.file("三小时.wav"), dir.file("three_hours.m4a")};
  // 128 MiB above the child's size at fork leaves room for the 900-second span (7.2 million
  // samples) but not for three hours (86.4 million).
  const std::size_t headroom = std::size_t(128) << 20;
  const std::string message = dir.file("message.txt");
  for (const std::string& path : paths) {
    // Both the default call and an explicit 5400–6000 span must fit. The default keeps 900 seconds
    // and marks truncation, and the span keeps 600 × 8000 samples. Any other error's text goes to
    // message.txt, because the child cannot hand a string back.
    const int spans = with_memory_headroom(headroom, [&] {
      try {
        const DecodedAudio head = decode_track(path, 8000);
        const DecodedAudio middle = decode_track(path, 8000, 900.0, 5400.0, 6000.0);
        const bool right = head.samples.size() == 900u * 8000 && head.truncated && head.source_duration == 10800.0 &&
                           middle.samples.size() == 600u * 8000 && middle.end_seconds == 6000.0;
        return right ? 0 : 1;
      } catch (const std::bad_alloc&) {
        return 2;
      } catch (const std::exception& e) {
        fixtures::write_text(message, e.what());
        return 3;
      }
    });
    EXPECT_EQ(spans, 0) << path << " (2: out of memory; 3: " << numbra::files::read_bytes(message).value_or("")
                        << ")";
    // Decoding the whole file with cap 0 must fail under the same limit with an AudioDecodeError
    // (exit 0). Exit 1 means it fitted after all, and 2 means some other exception.
    const int whole = with_memory_headroom(headroom, [&] {
      try {
        decode_track(path, 8000, 0.0);
        return 1;
      } catch (const AudioDecodeError& e) {
        fixtures::write_text(message, e.what());
        return 0;
      } catch (...) {
        return 2;
      }
    });
    ASSERT_EQ(whole, 0) << path << " (1: it fitted; 2: not a decode error)";
    // The expected text blames memory and recommends choosing a span; it does not call the file
    // damaged.
    const std::string base = std::filesystem::path(path).filename().string();
    EXPECT_EQ(numbra::files::read_bytes(message).value_or(""),
              base + " 解码失败：内存不足，录音太长，这台机器的内存装不下。请选一个片段（起点和终点），只解码其中一段再试。");
  }
  ::unsetenv("NUMBRA_FFMPEG");
}
