#pragma once
// The page renderer: lays a score out (module layout) and then draws the rows, the header,
// page titles, page numbers and the legend through an imaging::Surface. Layout is finished
// before anything is drawn, so every failure comes before the first pixel.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numbra/imaging/imaging.h"
#include "numbra/engrave/layout.h"
#include "numbra/score/model.h"
#include "numbra/engrave/theme.h"

namespace numbra {

inline constexpr std::string_view DEFAULT_SONG_TITLE = "简  谱";

// Where one note landed, in the pixels of its page.
struct NoteHit {
  const Note* note = nullptr;  // the very note of the rendered lines
  imaging::Box bbox;           // the digit's advance and ink, padded by HIT_PAD
  double cx = 0, cy = 0;
  int page = 1;                // 1-based
};

// Where one measure landed: from its first slot to its bar line, bar top to bar bottom.
struct MeasureBox {
  int line = 1;           // 1-based ordinal of its score line in the rendered lines
  int measure_index = 1;  // 1-based index within that line
  imaging::Box bbox;
  int page = 1;
};

struct RenderOptions {
  std::string song_title = std::string(DEFAULT_SONG_TITLE);
  std::string key{};
  std::optional<Page> page{};  // absent: "auto"
  std::string time_signature{};
  std::optional<int> bpm{};
  bool harmonica_mode = false;  // legacy flag: "harmonica" when no annotation mode is given
  std::string harmonica_kind = std::string(DEFAULT_HARMONICA_KIND);
  std::optional<std::string> density{};
  std::optional<std::string> annotation_mode{};
  std::optional<std::string> page_mode{};
  // When given, records are appended (never cleared).
  std::vector<NoteHit>* out_hits = nullptr;
  std::vector<MeasureBox>* out_measure_boxes = nullptr;
};

// The page images in page order: one for a long image, one or more when paged.
std::vector<imaging::Canvas> render_pages(const std::vector<ScoreLine>& lines,
                                          const ThemeColours& theme,
                                          const RenderOptions& options = {});
// The first page only.
imaging::Canvas render(const std::vector<ScoreLine>& lines, const ThemeColours& theme,
                       const RenderOptions& options = {});

// The general legend, and the legend lines of an annotation mode.
inline constexpr std::string_view BASE_LEGEND_LINES[] = {
    "说明：# = 升半音\u3000\u3000| = 小节线\u3000\u3000|| = 终止线\u3000\u3000· = 附点",
    "上方圆点 = 高八度 \u3000\u3000下方圆点 = 低八度 \u3000\u3000— = 延长 \u3000\u3000弧线 = 连音",
    "数字下横线 = 减时线（一=八分\u3000二=十六分\u3000三=三十二分）",
    "{} = 三连音 \u3000\u3000|: :| = 反复 \u3000\u3000^1 = 倚音 \u3000\u30000 = 休止"};
std::vector<std::string> legend_lines_for(std::string_view annotation_mode,
                                          std::string_view harmonica_kind = DEFAULT_HARMONICA_KIND);

}  // namespace numbra
