// The program and a dlopen'ed window must share one engine: one logger, one font cache.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "numbra/config/config.h"
#include "numbra/imaging/imaging.h"

namespace {

using Probe = const void* (*)();

TEST(SharedEngine, WindowLibrarySeesTheProgramsLoggerAndFontCache) {
  void* lib = dlopen(WINDOW_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto logger = reinterpret_cast<Probe>(dlsym(lib, "probe_logger"));
  auto font = reinterpret_cast<Probe>(dlsym(lib, "probe_font"));
  ASSERT_NE(logger, nullptr);
  ASSERT_NE(font, nullptr);
  const auto own_font = numbra::imaging::builtin_font(17.0);
  EXPECT_EQ(logger(), numbra::logger().get());
  EXPECT_EQ(font(), own_font.get());
  dlclose(lib);
}

}  // namespace
