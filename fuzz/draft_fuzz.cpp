// The autosave draft is read back from disk at every start: any bytes must read as a
// draft or as absent, and a draft must restore without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "numbra/app/app.h"
#include "numbra/support/json.h"
#include "numbra/support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!numbra::text::is_valid_utf8(bytes)) return 0;
  const auto draft = numbra::app::Json::parse(bytes, nullptr, false);
  if (draft.is_discarded()) return 0;
  const auto session = numbra::app::restore_draft_session(draft);
  if (!session.documents.empty() &&
      (session.active_index < 0 || session.active_index >= static_cast<int>(session.documents.size())))
    __builtin_trap();
  numbra::app::clean_app_prefs(draft);
  return 0;
}
