#pragma once
// The short labelled badges at the left of the status bar.
#include <optional>
#include <string>
#include <vector>

namespace numbra::app {

// Tone of a chip: "ok", "warn", "muted" or "info"; the shells colour the chip by it.
struct StatusChip {
  std::string text;
  std::string tone;

  bool operator==(const StatusChip&) const = default;
};

struct StatusChipsOptions {
  std::optional<int> measure_count;
  std::string time_signature;
  // Absent when no time signature is set.
  std::optional<int> beat_issue_count;
  std::string key;
  bool harmonica = false;
  bool saved = true;
};

// Measures, time signature, key, harmonica marks (only when on), saved state.
std::vector<StatusChip> build_status_chips(const StatusChipsOptions& options = {});

}  // namespace numbra::app
