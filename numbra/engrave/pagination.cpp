// Rows on pages: the page heights, the canvas, the legend's block and foot, and where the
// legend hangs. Numbers in, numbers out; the renderer measures the ink these start from.
#include "numbra/engrave/layout_internal.h"

#include <algorithm>
#include <cmath>

namespace numbra {

PageHeightError::~PageHeightError() = default;

std::vector<std::vector<RowMetrics>> paginate_rows(const std::vector<RowMetrics>& rows,
                                                   double h) {
  if (h <= 0) throw PageHeightError("分页可用高度必须为正数");
  std::vector<std::vector<RowMetrics>> pages;
  if (rows.empty()) return pages;
  constexpr double eps = 1e-9;
  pages.emplace_back();
  double running = 0;
  for (const auto& row : rows) {
    if (!pages.back().empty() && running + row.pitch > h + eps) {
      pages.emplace_back();
      running = 0;
    }
    pages.back().push_back(row);
    running += row.pitch;
  }
  if (pages.size() >= 2) {
    auto& last = pages.back();
    auto& before = pages[pages.size() - 2];
    if (last.size() == 1 && before.size() > 1 && before.back().pitch + last.front().pitch <= h + eps) {
      last.insert(last.begin(), before.back());
      before.pop_back();
    }
  }
  return pages;
}

namespace detail {

namespace {

// The legend's first line stands this far above the canvas bottom (or higher, when its
// lines need the room); its rule runs above it, its lines one step apart.
double legend_anchor(Annotation a) {
  switch (a) {
    case Annotation::harmonica: return 130;
    case Annotation::delta: return 48;
    case Annotation::off: break;
  }
  return 100;
}
constexpr double LEGEND_BOTTOM_PAD = 20;
// The least gap between the last row's ink and the rule: the legend block alone left the
// rule as little as 2 px under a low dot or a lyric.
constexpr double LEGEND_RULE_CLEAR = 12;

// The canvas has its size and every row its page; a single page with room to spare has
// its shift down.
void size_pages(PagePlan& p, const PageSpec& spec, const Spacing& L, const std::vector<RowMetrics>& rows,
                const LegendSpace& legend, const PlanWidths& w) {
  // The share of the spare height above a single page's content.
  constexpr double SPARE_ABOVE = 0.18;
  double pitches = 0;
  for (const auto& r : rows) pitches += r.pitch;
  if (!spec.height) {
    p.canvas_w = spec.width ? std::max(*spec.width, w.ink) : std::max(w.natural, w.ink);
    p.canvas_h = int(std::trunc(L.margin_y + L.title_h + pitches + legend.block));
    p.pages = {{0, rows.size()}};
    return;
  }
  const int page_h = *spec.height;
  p.canvas_w = std::max(*spec.width, w.ink);
  p.canvas_h = page_h;
  const double available = page_h - L.margin_y - L.title_h - legend.block - FOOTER_PAD;
  const auto pages = paginate_rows(rows, available);
  std::size_t start = 0;
  for (const auto& page : pages) {
    p.pages.emplace_back(start, start + page.size());
    start += page.size();
  }
  // A lone row taller than the room reaches into the legend's: the legend gets a page of its
  // own rather than standing in the row.
  double last_used = 0;
  if (!p.pages.empty())
    for (std::size_t i = p.pages.back().first; i < p.pages.back().second; ++i) last_used += rows[i].pitch;
  if (last_used > available + 1e-9) p.pages.emplace_back(rows.size(), rows.size());
  if (p.pages.size() == 1) {
    const double natural_h = L.margin_y + L.title_h + pitches + legend.block;
    if (natural_h < page_h) p.offset = std::max(0.0, std::trunc((page_h - natural_h) * SPARE_ABOVE));
  }
}

double legend_top(const PagePlan& p, const LegendSpace& legend) {
  const double h = p.canvas_h;
  double top = std::min(h - legend_anchor(legend.annotation),
                        h - LEGEND_BOTTOM_PAD - double(legend.lines) * LEGEND_LINE_STEP);
  if (legend.foot > 0) top = std::min(top, h - legend.foot);
  return top;
}

// The legend hangs from the foot of the canvas; when the last row's ink comes nearer its
// rule than LEGEND_RULE_CLEAR, a long image grows by the difference and a single page's
// rows move up into their spare height.
void place_legend(PagePlan& p, const PageSpec& spec, const Spacing& L, const std::vector<RowMetrics>& rows,
                  const LegendSpace& legend, double last_depth) {
  p.legend_y = legend_top(p, legend);
  const auto [first, end] = p.pages.back();
  if (first == end) return;
  double y = L.margin_y + L.title_h + p.offset;
  for (std::size_t i = first; i + 1 < end; ++i) y += rows[i].pitch;
  const RowMetrics& last = rows[end - 1];
  const double ink = y + last.ascent + last_depth;
  const double need = std::ceil(ink + LEGEND_RULE_CLEAR - (p.legend_y - LEGEND_RULE_ABOVE));
  if (need <= 0) return;
  if (spec.is_long()) {
    p.canvas_h += int(need);
    p.legend_y = legend_top(p, legend);
  } else if (p.pages.size() == 1) {
    p.offset -= std::min(p.offset, need);
  }
}

}  // namespace

LegendSpace legend_space(const PageSpec& spec, const Spacing& L, Annotation annotation,
                         std::size_t lines, std::size_t written, double ink_bottom) {
  LegendSpace legend{annotation, lines};
  legend.block = annotation == Annotation::harmonica ? L.legend_block_harmonica
                 : annotation == Annotation::delta   ? L.legend_block_delta
                                                     : L.legend_block;
  legend.block += int(LEGEND_LINE_STEP) * int(lines - written);
  if (spec.height && lines > 0) {
    // A page's foot keeps its side margin below the legend's last line, and its rows keep
    // clear of the legend's rule.
    legend.foot = L.margin_x + LEGEND_LINE_STEP * double(lines - 1) + std::ceil(ink_bottom);
    legend.block = std::max(legend.block, int(std::ceil(legend.foot + LEGEND_RULE_ABOVE +
                                                        LEGEND_RULE_CLEAR - FOOTER_PAD)));
  }
  return legend;
}

PagePlan plan_pages(const PageSpec& spec, const Spacing& spacing, const std::vector<RowMetrics>& rows,
                    const LegendSpace& legend, const PlanWidths& widths, double last_depth) {
  PagePlan p;
  size_pages(p, spec, spacing, rows, legend, widths);
  place_legend(p, spec, spacing, rows, legend, last_depth);
  return p;
}

}  // namespace detail

}  // namespace numbra
