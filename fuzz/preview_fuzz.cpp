// The live preview parses whatever the user types: it must never raise or crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "numbra/app/app.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = numbra::app::parse_score_body(body);
  for (const auto& line : *result.parsed) {
    for (const auto& m : line) {
      for (const auto& n : m.notes) (void)numbra::app::note_inspector_snapshot(n.get());
    }
  }
  return 0;
}
