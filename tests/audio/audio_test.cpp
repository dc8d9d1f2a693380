/*
 * Tests the audio component checks with lookups that report chosen packages as absent and a
 * version function that echoes the package name, then compares the probe report, the missing list,
 * the require error and the checks against the libraries linked here.
 */
#include "numbra/audio/audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace numbra::audio;

namespace {
// The set is captured by value, so the lookup outlives its argument; a requirement counts as found
// unless its package is in the set.
ComponentLookup without(std::set<std::string> gone) {
  return [gone](const Requirement& r) { return !gone.count(r.package); };
}
std::optional<std::string> fixed_version(const Requirement& r) { return r.package + "-v"; }
}  // namespace

TEST(Components, DragDropMissingLeavesAudioAvailable) {
  Json p = probe(without({"tkdnd"}), fixed_version);
  EXPECT_TRUE(p["available"]);
  EXPECT_FALSE(p["drag_drop"]);
  EXPECT_TRUE(p["versions"]["tkdnd"].is_null());
  EXPECT_EQ(p["versions"]["libsndfile"], "libsndfile-v");
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The key order is asserted, so the probe report must keep its members in this insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "missing", "versions", "drag_drop", "install"}));
}

TEST(Components, MissingNumericComponentNamesOnlyIt) {
  auto lookup = without({"fftw3"});
  EXPECT_EQ(missing(lookup), std::vector<std::string>{"fftw3"});
  try {
    require(lookup);
    FAIL();
  } catch (const AudioUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("缺少音频依赖：fftw3\n装一下：") + INSTALL_HINT);
    EXPECT_EQ(e.phase(), "");
  }
}

TEST(Components, MissingListsFollowRowOrder) {
  EXPECT_EQ(missing(without({"libsoxr", "fftw3", "libsndfile"})),
            (std::vector<std::string>{"fftw3", "libsndfile", "libsoxr"}));
  EXPECT_FALSE(is_available(without({"libsoxr"})));
  EXPECT_NO_THROW(require(without({})));
}

TEST(Components, ALookupThatThrowsCountsAsNotFound) {
  // A throwing lookup must count every requirement as missing, and probe must not let the
  // exception escape.
  ComponentLookup broken = [](const Requirement&) -> bool { throw std::runtime_error("boom"); };
  EXPECT_EQ(missing(broken).size(), AUDIO_REQUIREMENTS.size());
  EXPECT_NO_THROW(probe(broken));
}

TEST(Components, LinkedDecodersAreFoundOnThisMachine) {
  // Row 1 of the requirement table is expected to be the libsndfile row, so reordering that table
  // breaks this test.
  EXPECT_TRUE(component_found(AUDIO_REQUIREMENTS[1]));
  EXPECT_THAT(component_version(AUDIO_REQUIREMENTS[1]).value_or(""), ::testing::StartsWith("libsndfile-"));
  EXPECT_FALSE(component_found({"nothing", "libnumbra-nothing.so.9", ""}));
}
