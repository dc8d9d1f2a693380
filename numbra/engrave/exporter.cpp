/*
 * Turns export choices into a format, a quality, a DPI and a list of colour schemes, then renders
 * a score's pages and writes them as image files named from an output prefix. It can write in two
 * ways. render_outputs keeps every page of every scheme in memory for save_images. export_pages
 * lays the score out once, shares that plan across all schemes, and draws and encodes pages strip
 * by strip on several threads. existing_outputs and next_available_prefix list a folder to find
 * files that an export to a prefix would overwrite.
 */
#include "numbra/engrave/exporter.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "numbra/score/scorefile.h"
#include "numbra/support/files.h"
#include "numbra/support/threads.h"
#include "numbra/support/text.h"
#include "numbra/engrave/renderer_internal.h"
#include "numbra/engrave/theme.h"

namespace numbra {

namespace fs = std::filesystem;

namespace {

// The user's answer to a page too short to hold the title and the legend.
ValueError page_too_short() {
  // The message quotes the three page-height constants, so it stays correct if those constants
  // change.
  return ValueError("页面太矮，放不下标题与图例（至少 " + std::to_string(MIN_PAGE_H) + "，口琴至少 " +
                    std::to_string(MIN_PAGE_H_HARMONICA) + "；建议 " + std::to_string(SUGGESTED_PAGE_H) +
                    " 以上才排得开）");
}

std::vector<std::string> all_themes() {
  std::vector<std::string> out;
  for (const auto& [name, colours] : THEMES) out.push_back(name);
  return out;
}

// The page number of a numbered page name's tail as the naming rule writes it ("01", "12",
// "100"), or 0 for anything else.
int page_of(std::string_view digits) {
  // Two to nine digits: the naming rule pads to at least two, and nine digits cannot overflow an
  // int in stoi.
  if (digits.size() < 2 || digits.size() > 9) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // A leading zero is allowed only in the two-digit form. "01" gives 1, "012" gives 0, and "00"
  // gives 0 through the n >= 1 check.
  if (digits.size() > 2 && digits[0] == '0') return 0;
  const int n = std::stoi(std::string(digits));
  return n >= 1 ? n : 0;
}

}  // namespace

ImageFormat resolve_format(std::optional<std::string_view> fmt) {
  std::string name = fmt ? text::lower_ascii(text::strip(*fmt)) : std::string();
  // Drops every leading dot, so ".JPG" becomes "jpg". A name made only of dots is erased
  // completely and then falls back to png.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size()
                                                                  : name.find_first_not_of('.'));
  if (name.empty()) name = "png";
  for (const auto& f : FORMATS) {
    if (f.name != name) continue;
    const std::string suffix(f.text);
    // "jpg" and "jpeg" both map to the JPEG encoder. Any name found in FORMATS that is not png or
    // webp gets "JPEG".
    const std::string encoder = name == "png" ? "PNG" : name == "webp" ? "WebP" : "JPEG";
    // For "jpeg" this gives suffix ".jpg" and ext "jpg". Every format except png takes a quality.
    return {name, suffix, suffix.substr(1), encoder, name != "png"};
  }
  std::vector<std::string_view> names;
  for (const auto& f : FORMATS) names.push_back(f.name);
  // The list of choices repeats FORMATS, so it names both jpg and jpeg.
  throw ValueError("不支持的格式 " + text::repr(fmt.value_or("")) + "，可选：" + text::join_list(names));
}

std::vector<std::string> resolve_themes(std::optional<std::string_view> theme) {
  const std::string t = theme ? text::lower_ascii(text::strip(*theme)) : std::string();
  // An empty value, "both" and "all" all select every scheme.
  if (t.empty() || t == "both" || t == "all") return all_themes();
  for (const auto& name : all_themes())
    if (name == t) return {name};
  throw ValueError("不支持的主题 " + text::repr(theme.value_or("")) + "，可选：" + text::join_list(THEME_CHOICES));
}

std::optional<int> resolve_quality(const ExportOptions& options) {
  // Quality is ignored for PNG, so an out-of-range value such as 0 passes there and comes back as
  // nullopt.
  if (!resolve_format(options.fmt).supports_quality) return std::nullopt;
  if (options.quality < 1 || options.quality > 100)
    throw ValueError("质量必须在 1–100 之间，收到 " + std::to_string(options.quality));
  return options.quality;
}

std::optional<std::pair<int, int>> resolve_dpi(const ExportOptions& options) {
  // Absent and 0 both mean no resolution metadata. A valid value is returned as the same number
  // for x and y.
  if (!options.dpi || *options.dpi == 0) return std::nullopt;
  const int dpi = *options.dpi;
  if (dpi < 0 || dpi > DPI_MAX)
    throw ValueError("DPI 必须在 1–" + std::to_string(DPI_MAX) + " 之间（0 表示不写元数据），收到 " +
                     std::to_string(dpi));
  return std::pair{dpi, dpi};
}

RenderedOutputs render_outputs(const std::vector<ScoreLine>& lines, const ExportOptions& options,
                               const RenderOptions& render) {
  // These calls run only to throw on a bad choice before any rendering starts; their results are
  // discarded.
  resolve_format(options.fmt);
  resolve_quality(options);
  resolve_dpi(options);
  RenderedOutputs out;
  out.themes = resolve_themes(options.theme);
  for (const auto& name : out.themes) {
    try {
      out.pages_by_theme.push_back(render_pages(lines, *find_theme(name), render));
    } catch (const PageHeightError&) {
      // A PageHeightError from the renderer is replaced by the message that names the least
      // heights.
      throw page_too_short();
    }
  }
  return out;
}

RenderedOutputs render_outputs(const ParsedScore& parsed, const ExportOptions& options,
                               const RenderOptions& render) {
  return render_outputs(parsed.lines, options, render);
}

namespace {

// Encodes one page straight into its file's temporary; `threads` for the PNG bands.
void write_image(const imaging::Canvas& page, const std::string& path, const ImageFormat& format,
                 std::optional<int> quality, std::optional<int> dpi, int threads) {
  // Bytes go to the AtomicFile, and the file is committed only after the encoder returns.
  files::AtomicFile file(path);
  const imaging::ByteSink sink = [&](std::string_view bytes) { file.write(bytes); };
  // Quality is dereferenced only for JPEG and WebP. resolve_quality gives a value for both,
  // because only png lacks supports_quality.
  if (format.encoder_format == "PNG") imaging::write_png(page, dpi, threads, sink);
  else if (format.encoder_format == "JPEG") imaging::write_jpeg(page, *quality, dpi, sink);
  else imaging::write_webp(page, *quality, sink);
  file.commit();
}

// Bytes one page holds while it is written: a strip of rows, and for WebP, whose encoder
// takes the whole picture, its YUV planes too.
std::size_t page_bytes(const ImageFormat& format, std::size_t width, std::size_t height, std::size_t strip_rows) {
  // Four bytes per pixel over at most strip_rows rows. For a 1080 by 10000 page with 4096-row
  // strips: 1080*4096*4 = 17,694,720 bytes. WebP adds 1080*10000*3/2 = 16,200,000.
  const std::size_t strip = width * std::min(height, strip_rows) * 4;
  return format.encoder_format == "WebP" ? strip + width * height * 3 / 2 : strip;
}

// Draws one page and writes it, strip by strip: the page is never drawn whole.
void draw_and_write(const detail::RenderPlan& plan, const RenderOptions& render, const detail::RenderFonts& fonts,
                    const ThemeColours& colours, std::size_t page_index, const std::string& path,
                    const ImageFormat& format, std::optional<int> quality, std::optional<int> dpi, int threads) {
  const imaging::Rgb bg = imaging::parse_hex_colour(colours.bg);
  imaging::StripImage page(plan.canvas_w, plan.canvas_h, bg);
  // draw_page is given the StripImage before encoding. Rows are painted when page.rows(painters)
  // hands them to the encoder.
  detail::draw_page(plan, render, fonts, colours, page_index, page);
  files::AtomicFile file(path);
  const imaging::ByteSink sink = [&](std::string_view bytes) { file.write(bytes); };
  // Painting is a sixth of the work or less: half as many painters as encoders keep them fed.
  // JPEG encodes on one thread, faster painted than encoded: one painter keeps it fed, and
  // the first strip, which the encoder waits for, is not slowed by others painting ahead.
  const int painters = format.encoder_format == "JPEG" ? 1 : std::max(1, (threads + 1) / 2);
  if (format.encoder_format == "PNG") imaging::write_png(page.rows(painters), dpi, threads, sink);
  else if (format.encoder_format == "JPEG") imaging::write_jpeg(page.rows(painters), *quality, dpi, sink);
  else imaging::write_webp(page.rows(painters), *quality, sink);
  file.commit();
}

}  // namespace

std::vector<SavedImage> export_pages(const std::vector<ScoreLine>& lines, std::string_view prefix,
                                     const ExportOptions& options, const RenderOptions& render) {
  const ImageFormat format = resolve_format(options.fmt);
  const auto quality = resolve_quality(options);
  const auto dpi = resolve_dpi(options);
  // Only one DPI value goes on to the encoders, because resolve_dpi returns the same number twice.
  const std::optional<int> dpi_value = dpi ? std::optional<int>(dpi->first) : std::nullopt;
  const std::vector<std::string> themes = resolve_themes(options.theme);
  // Fonts are loaded once and shared by the plan and by every page drawn.
  const detail::RenderFonts fonts = detail::load_render_fonts();
  std::vector<ThemeColours> colours_of;
  for (const auto& name : themes) {
    // The reference points into colours_of and is used only before the next emplace_back, which
    // may move the elements.
    const ThemeColours& colours = colours_of.emplace_back(*find_theme(name));
    // Each scheme's colours are parsed here, ahead of planning and drawing, and the results are
    // discarded.
    for (const std::string* c : {&colours.bg, &colours.fg, &colours.muted}) imaging::parse_hex_colour(*c);
  }
  // The layout does not depend on the colours: one plan serves every scheme.
  const detail::RenderPlan shared_plan = [&] {
    try {
      return detail::plan_render(lines, render, fonts);
    } catch (const PageHeightError&) {
      throw page_too_short();
    }
  }();
  // Checked against the format before any page is named or drawn.
  imaging::check_encodable(shared_plan.canvas_w, shared_plan.canvas_h, format.encoder_format);
  struct Scheme {
    ThemeColours colours;
    // A reference to shared_plan, which outlives the parallel_for below.
    const detail::RenderPlan& plan;
  };
  std::vector<Scheme> schemes;
  for (const ThemeColours& colours : colours_of) schemes.push_back({colours, shared_plan});
  std::vector<SavedImage> saved;
  // Paths and page numbers are fixed here, scheme by scheme and page by page. This is the order of
  // the returned vector and of the work items below.
  for (std::size_t t = 0; t < schemes.size(); ++t) {
    const int count = int(schemes[t].plan.pages.size());
    for (int i = 0; i < count; ++i)
      saved.push_back({page_output_path(prefix, themes[t], i + 1, count, format.suffix), themes[t],
                       schemes[t].plan.canvas_w, schemes[t].plan.canvas_h, i + 1, count});
  }
  const bool records = render.out_hits || render.out_measure_boxes;
  // Record lists in `render` force a single CPU, so pages are drawn one at a time.
  const int cpus = records ? 1 : usable_cpus();
  // As many pages at once as fit in a modest budget, and never fewer than one. A page
  // holds a strip of a few thousand rows at most, and WebP's planes.
  constexpr std::size_t kPagesBudget = std::size_t(512) << 20;
  constexpr std::size_t kStripRows = 4096;
  std::size_t largest = 1;
  for (const Scheme& scheme : schemes)
    largest = std::max(largest, page_bytes(format, std::size_t(scheme.plan.canvas_w), std::size_t(scheme.plan.canvas_h),
                                           kStripRows));
  // A PNG page of 1080 by 10000 costs 17,694,720 bytes, so 512 MiB fits 30 pages at once. A page
  // larger than the budget still gives 1.
  const std::size_t fit = std::max<std::size_t>(1, kPagesBudget / largest);
  // For example, 8 CPUs and 3 pages give outer 3. inner is then 8 / 3 = 2 encoder threads per
  // page.
  const int outer = int(std::min({saved.size(), std::size_t(cpus), fit}));
  const int inner = std::max(1, cpus / std::max(1, outer));
  std::vector<std::size_t> scheme_of;
  // Flattens the page counts into a scheme index per work item. Schemes of 3 and 2 pages give
  // {0,0,0,1,1}, which matches saved's order.
  for (std::size_t t = 0; t < schemes.size(); ++t) scheme_of.insert(scheme_of.end(), schemes[t].plan.pages.size(), t);
  // A failure ends the run; pages written before it stay on disk.
  parallel_for(saved.size(), outer, [&](std::size_t k) {
      const Scheme& scheme = schemes[scheme_of[k]];
      // saved[k].page is 1-based, so subtracting 1 gives the page index within its scheme's plan.
      draw_and_write(scheme.plan, render, fonts, scheme.colours, std::size_t(saved[k].page - 1), saved[k].path,
                     format, quality, dpi_value, inner);
  });
  return saved;
}

std::vector<std::string> save_images(const std::vector<std::vector<imaging::Canvas>>& pages_by_theme,
                                     const std::vector<std::string>& themes, std::string_view prefix,
                                     const ExportOptions& options) {
  // Themes and page groups pair by index, so unequal counts are refused before anything is
  // written.
  if (pages_by_theme.size() != themes.size())
    throw ValueError("页与主题对不上：" + std::to_string(pages_by_theme.size()) + " 组页 vs " +
                     std::to_string(themes.size()) + " 个主题");
  const ImageFormat format = resolve_format(options.fmt);
  const auto quality = resolve_quality(options);
  const auto dpi = resolve_dpi(options);
  const std::optional<int> dpi_value = dpi ? std::optional<int>(dpi->first) : std::nullopt;
  std::vector<std::string> written;
  for (std::size_t t = 0; t < themes.size(); ++t) {
    const auto& pages = pages_by_theme[t];
    const int count = int(pages.size());
    for (int i = 0; i < count; ++i) {
      const std::string path = page_output_path(prefix, themes[t], i + 1, count, format.suffix);
      // Pages are written one after another. All usable CPUs go to each single page's encoder.
      write_image(pages[i], path, format, quality, dpi_value, usable_cpus());
      written.push_back(path);
    }
  }
  return written;
}

std::vector<std::string> save_images(const RenderedOutputs& outputs, std::string_view prefix,
                                     const ExportOptions& options) {
  return save_images(outputs.pages_by_theme, outputs.themes, prefix, options);
}

std::vector<std::string> export_score(const std::vector<ScoreLine>& lines, std::string_view prefix,
                                      const ExportOptions& options, const RenderOptions& render) {
  std::vector<std::string> paths;
  // The paths come out in export_pages order, with the sizes and page numbers dropped.
  for (const SavedImage& image : export_pages(lines, prefix, options, render)) paths.push_back(image.path);
  return paths;
}

std::vector<std::string> export_score(const ParsedScore& parsed, std::string_view prefix,
                                      const ExportOptions& options, const RenderOptions& render) {
  return export_score(parsed.lines, prefix, options, render);
}

std::vector<std::string> existing_outputs(std::string_view prefix,
                                          const std::optional<std::vector<std::string>>& themes,
                                          std::optional<std::string_view> fmt) {
  const ImageFormat format = resolve_format(fmt);
  const fs::path base(prefix);
  // A prefix with no folder part is looked up in the working directory.
  const fs::path folder = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  const std::string stem = base.filename().string();
  // One listing of the folder: every page number the naming rule can give may be present,
  // with or without the pages before it.
  std::vector<std::string> names;
  std::error_code ec;
  // A listing error stops the scan without throwing. Names already read are kept, and an
  // unreadable folder gives an empty listing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // If the type check fails, is_directory returns false, so the entry counts as a file.
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  std::vector<std::string> out;
  for (const auto& scheme : themes ? *themes : all_themes()) {
    // For prefix "out/song", scheme "white" and png, this is "song_white.png".
    const std::string single = stem + "_" + scheme + format.suffix;
    if (std::find(names.begin(), names.end(), single) != names.end()) out.push_back(single);
    const std::string head = stem + "_" + scheme + "_";
    std::map<int, std::string> pages;
    for (const auto& name : names) {
      // The length test makes sure at least one character lies between the head and the suffix.
      if (name.size() <= head.size() + format.suffix.size() || !text::starts_with(name, head) ||
          !text::ends_with(name, format.suffix))
        continue;
      const std::string_view digits =
          std::string_view(name).substr(head.size(), name.size() - head.size() - format.suffix.size());
      // Only tails that page_of accepts count. "song_white_07.png" gives page 7, while
      // "song_white_7.png" and "song_white_x.png" are skipped.
      if (const int page = page_of(digits)) pages.emplace(page, name);
    }
    // The map orders pages by number, so "_2" comes before "_10". For each scheme the single-page
    // name comes first.
    for (const auto& [page, name] : pages) out.push_back(name);
  }
  return out;
}

std::string next_available_prefix(std::string_view base,
                                  const std::optional<std::vector<std::string>>& themes,
                                  std::optional<std::string_view> fmt) {
  // Counts up from 1 until a candidate has no existing outputs. For example, base "song" tries
  // "song_1", then "song_2", and so on.
  for (long n = 1;; ++n) {
    std::string candidate = std::string(base) + "_" + std::to_string(n);
    if (existing_outputs(candidate, themes, fmt).empty()) return candidate;
  }
}

}  // namespace numbra
