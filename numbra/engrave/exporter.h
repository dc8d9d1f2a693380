#pragma once
// Image export: resolves the export choices, renders the score once per colour scheme,
// names and writes the image files, and finds the files an export would overwrite.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/imaging/imaging.h"
#include "numbra/score/parser.h"
#include "numbra/engrave/renderer.h"

namespace numbra {

inline constexpr std::string_view THEME_CHOICES[] = {"white", "black", "both", "all"};
inline constexpr NamedText FORMATS[] = {
    {"png", ".png"}, {"jpg", ".jpg"}, {"jpeg", ".jpg"}, {"webp", ".webp"}};
inline constexpr int DPI_MAX = 1200;
// The least page heights that paginate at all (title area, legend block with the foot's
// margin below it, and footer pad) on a page 1080 wide in the loosest density, and one that
// leaves room for rows.
inline constexpr int MIN_PAGE_H = 445;
inline constexpr int MIN_PAGE_H_HARMONICA = 500;
inline constexpr int SUGGESTED_PAGE_H = 650;

struct ImageFormat {
  std::string name;            // "png", "jpg", "jpeg" or "webp"
  std::string suffix;          // ".png", ".jpg" or ".webp"
  std::string ext;             // the suffix without its dot
  std::string encoder_format;  // "PNG", "JPEG" or "WebP"
  bool supports_quality = false;
  bool operator==(const ImageFormat&) const = default;
};

// What to save as, never where: the place is the output prefix.
struct ExportOptions {
  std::string theme = "both";
  std::string fmt = "png";
  int quality = 90;             // 1..100, only for jpg, jpeg and webp
  std::optional<int> dpi{};     // absent or 0: no resolution metadata
};

ImageFormat resolve_format(std::optional<std::string_view> fmt);
std::vector<std::string> resolve_themes(std::optional<std::string_view> theme);
std::optional<int> resolve_quality(const ExportOptions& options);
std::optional<std::pair<int, int>> resolve_dpi(const ExportOptions& options);

// Page images grouped by scheme: pages_by_theme[i] holds every page of themes[i].
struct RenderedOutputs {
  std::vector<std::vector<imaging::Canvas>> pages_by_theme;
  std::vector<std::string> themes;
};

// Renders once per scheme with the render arguments unchanged (their record lists too).
RenderedOutputs render_outputs(const std::vector<ScoreLine>& lines, const ExportOptions& options,
                               const RenderOptions& render = {});
RenderedOutputs render_outputs(const ParsedScore& parsed, const ExportOptions& options,
                               const RenderOptions& render = {});

// Writes every page; returns the paths written, scheme by scheme and page by page.
std::vector<std::string> save_images(const std::vector<std::vector<imaging::Canvas>>& pages_by_theme,
                                     const std::vector<std::string>& themes, std::string_view prefix,
                                     const ExportOptions& options);
std::vector<std::string> save_images(const RenderedOutputs& outputs, std::string_view prefix,
                                     const ExportOptions& options);

// One image file written by export_pages.
struct SavedImage {
  std::string path;
  std::string theme;
  int width = 0, height = 0;
  int page = 1, pages = 1;  // 1-based page number, and the scheme's page count
};

// Renders and writes the images page by page, so memory holds a few pages at a time, not
// the score: every scheme is laid out first (a bad choice, or an image too large for the
// format or for a canvas, fails before any pixel exists), then each page is drawn, encoded
// and written through a temporary file of its own and freed, pages and schemes on the CPUs
// the process may use; PNG and JPEG pages are drawn and encoded a strip of rows at a time,
// so a long image never exists whole. Files already written stay when a later one fails. With record
// lists in `render` the pages are drawn one after another in order.
std::vector<SavedImage> export_pages(const std::vector<ScoreLine>& lines, std::string_view prefix,
                                     const ExportOptions& options, const RenderOptions& render = {});

// render_outputs then save_images ("export" is a C++ keyword), written as export_pages does.
std::vector<std::string> export_score(const std::vector<ScoreLine>& lines, std::string_view prefix,
                                      const ExportOptions& options, const RenderOptions& render = {});
std::vector<std::string> export_score(const ParsedScore& parsed, std::string_view prefix,
                                      const ExportOptions& options, const RenderOptions& render = {});

// Base names (no folder) of the files an export to this prefix could overwrite: for each
// scheme the single-page name and every numbered page name that exists.
std::vector<std::string> existing_outputs(std::string_view prefix,
                                          const std::optional<std::vector<std::string>>& themes = std::nullopt,
                                          std::optional<std::string_view> fmt = "png");
// The first of base + "_1", "_2", ... for which existing_outputs finds nothing.
std::string next_available_prefix(std::string_view base,
                                  const std::optional<std::vector<std::string>>& themes = std::nullopt,
                                  std::optional<std::string_view> fmt = "png");

}  // namespace numbra
