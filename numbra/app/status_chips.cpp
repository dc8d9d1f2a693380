/*
 * Builds the status bar's chips in a fixed order: measures, time signature, key, the harmonica
 * chip only when it is on, then the saved state.
 */
#include "numbra/app/status_chips.h"

#include "numbra/support/text.h"

namespace numbra::app {

std::vector<StatusChip> build_status_chips(const StatusChipsOptions& o) {
  std::vector<StatusChip> chips;
  if (o.measure_count)
    chips.push_back({"✓ " + std::to_string(*o.measure_count) + "小节", "ok"});
  else
    chips.push_back({"— 小节", "muted"});

  const std::string ts = text::strip(o.time_signature);
  // A time signature with no beat issue count is shown as unknown, just like an empty one.
  if (ts.empty() || !o.beat_issue_count)
    chips.push_back({"— 拍号", "muted"});
  else if (*o.beat_issue_count > 0)
    chips.push_back({"⚠ " + ts + "拍", "warn"});
  else
    chips.push_back({"✓ " + ts + "拍", "ok"});

  const std::string key = text::strip(o.key);
  if (key.empty())
    chips.push_back({"— 调", "muted"});
  else
    chips.push_back({"♫ " + key + (text::ends_with(key, "调") ? "" : "调"), "info"});

  if (o.harmonica) chips.push_back({"↑↓口琴", "info"});
  chips.push_back(o.saved ? StatusChip{"已保存", "ok"} : StatusChip{"未保存", "warn"});
  return chips;
}

}  // namespace numbra::app
