// The audio layer's readers of outside input: the sample bank's WAV reader and the
// clock texts typed by users. Every input ends in a value or a numbra::Error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "numbra/audio/sound/sample_bank.h"
#include "numbra/audio/span.h"
#include "numbra/support/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    numbra::audio::detail::parse_wav(bytes, "fuzz.wav");
  } catch (const numbra::Error&) {
  }
  try {
    numbra::audio::parse_clock(bytes);
  } catch (const numbra::Error&) {
  }
  return 0;
}
