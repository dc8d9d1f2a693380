// The render road: page and output arguments, the render of a parsed score and the image
// writer of a drafted one.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "numbra/cli/cli.h"
#include "numbra/cli/cli_internal.h"
#include "numbra/config/config.h"
#include "numbra/engrave/exporter.h"
#include "numbra/score/model.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra::cli {

using detail::absolute_text;
using detail::given;
using detail::say;

// Example: "1080x1920" or "1080×1920" gives PageSize{1080, 1920}; a preset name, text without a
// separator, or a side that is empty or not all digits such as "1080x" comes back as text.
Page parse_page_arg(std::string_view raw) {
  std::string s = text::strip(raw);
  if (s.empty()) s = "auto";
  bool preset = false;
  for (const PagePreset& p : PAGE_PRESETS) preset = preset || p.name == s;
  if (preset) return s;
  const std::u32string u = text::to_u32(s);
  const auto sep = u.find_first_of(U"xX×");
  if (sep == std::u32string::npos) return s;
  const std::u32string w = u.substr(0, sep), h = u.substr(sep + 1);
  auto number = [&](const std::u32string& part) -> std::optional<int> {
    if (part.empty()) return std::nullopt;
    long long v = 0;
    for (const char32_t c : part) {
      if (!text::is_decimal(c)) return std::nullopt;
      v = v * 10 + text::decimal_value(c);
      // Checked after every digit, so v stays within long long and within int before the cast; any
      // side above 1,000,000,000 raises ValueError.
      if (v > 1'000'000'000) throw ValueError(fmt::format("页面尺寸太大：{}", s));
    }
    return static_cast<int>(v);
  };
  const auto width = number(w);
  const auto height = number(h);
  if (width && height) return PageSize{*width, *height};
  return s;
}

// An explicit --annotation-mode wins; otherwise --harmonica or any --harmonica-kind means
// "harmonica".
std::string resolve_annotation_mode_from_args(const Options& o) {
  if (given(o.annotation_mode)) return *o.annotation_mode;
  if (o.harmonica || given(o.harmonica_kind)) return "harmonica";
  return "off";
}

namespace {

// "~" and "~/x" use HOME, then the passwd entry of the current user; "~name/x" uses that user's
// home. With no home found the text comes back unchanged.
std::string expand_user(const std::string& v) {
  if (v.empty() || v[0] != '~') return v;
  const auto slash = v.find('/');
  const std::string user = v.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* h = std::getenv("HOME")) home = h;
    if (home.empty())
      if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  } else if (const passwd* pw = ::getpwnam(user.c_str())) {
    home = pw->pw_dir;
  }
  if (home.empty()) return v;
  return home + (slash == std::string::npos ? "" : v.substr(slash));
}

struct PrefixPlan {
  std::string prefix;
  fs::path folder;  // to create before writing
};

// No --out gives the default image folder plus the safe title. An existing folder, or text ending
// in a slash or backslash, is a folder to put the title in. Anything else is a prefix whose folder
// is its parent. Nothing is created here.
PrefixPlan plan_output_prefix(std::string_view title, const std::optional<std::string>& out) {
  const std::string name = safe_filename(title);
  if (!out || out->empty()) return {(default_image_dir() / name).string(), default_image_dir()};
  std::string v = expand_user(*out);
  std::error_code ec;
  if (fs::is_directory(v, ec) || text::ends_with(v, "/") || text::ends_with(v, "\\")) {
    const fs::path folder = absolute_text(v);
    return {(folder / name).string(), folder};
  }
  const std::string lower = text::lower_ascii(v);
  for (const NamedText& format : FORMATS) {
    const std::size_t n = format.text.size();
    // A trailing suffix of any output format is cut off, since the exporter appends its own;
    // "v.size() > n" keeps a name that is only the suffix.
    if (v.size() > n && text::ends_with(lower, format.text)) {
      const std::string cut = v.substr(0, v.size() - n);
      logger()->info("--out 末尾的扩展名会被忽略：{} → {}", v, cut);
      v = cut;
      break;
    }
  }
  const std::string prefix = absolute_text(v);
  return {prefix, fs::path(prefix).parent_path()};
}

// Folders that already exist are fine; a failure raises OSError with the system's text and the
// path.
void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OSError(fmt::format("{}：{}", system_error_text(ec.value()), folder.string()));
}

}  // namespace

// Unlike render_parsed, errors are not caught here; they reach the caller.
std::string resolve_output_prefix(std::string_view title, const std::optional<std::string>& out) {
  const PrefixPlan plan = plan_output_prefix(title, out);
  create_folder(plan.folder);
  return plan.prefix;
}

namespace {

// Unknown formats fall back to the first entry's suffix; the result only fills the write-failure
// message.
std::string suffix_of_format(std::string_view format) {
  const std::string f = text::lower_ascii(text::strip(format));
  for (const NamedText& format : FORMATS)
    if (format.name == f) return std::string(format.text);
  return std::string(FORMATS[0].text);
}

ExportOptions export_options_of(const Options& o) {
  return ExportOptions{.theme = o.theme, .fmt = o.format, .quality = o.quality, .dpi = o.dpi};
}

// harmonica_mode is on for every mode other than "off", "delta" included.
RenderOptions render_options_of(const Options& o, const std::string& title, const std::string& key,
                                const std::string& time_signature, std::optional<int> bpm, const Page& page) {
  const std::string mode = resolve_annotation_mode_from_args(o);
  RenderOptions r;
  r.song_title = title;
  r.key = key;
  r.page = page;
  r.time_signature = time_signature;
  r.bpm = bpm;
  r.harmonica_mode = mode != "off";
  r.harmonica_kind = o.harmonica_kind.value_or(std::string(DEFAULT_HARMONICA_KIND));
  r.density = o.density;
  r.annotation_mode = mode;
  r.page_mode = o.page_mode;
  return r;
}

void print_write_failure(const std::string& prefix, const std::string& suffix, const std::string& reason) {
  say("错误：写不进 " + prefix + "_<主题>" + suffix + " —— " + reason);
  say("      换个能写的目录：--out <目录>");
}

}  // namespace

// Steps run in order: plan the prefix, create its folder, parse --page, then export. Each failure
// is logged, printed as "错误：..." and gives 1. A bad --page is found only after the folder has been
// created.
int render_parsed(const ParsedScore& parsed, const Options& o, const std::string& title, const std::string& key,
                  const std::string& time_signature, std::optional<int> bpm) {
  auto log = logger();
  PrefixPlan plan;
  try {
    plan = plan_output_prefix(title, o.out);
  } catch (const ValueError& e) {
    log->error("读谱/解析失败：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  }
  const std::string suffix = suffix_of_format(o.format);
  try {
    create_folder(plan.folder);
  } catch (const OSError& e) {
    log_with_stack(*log, spdlog::level::err, fmt::format("出图失败：{}", e.what()),
                   format_exception(std::current_exception()));
    print_write_failure(plan.prefix, suffix, e.what());
    return 1;
  }
  Page page;
  try {
    page = parse_page_arg(o.page);
  } catch (const ValueError& e) {
    log->error("页面参数不合法：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  }
  const ExportOptions options = export_options_of(o);
  std::vector<SavedImage> saved;
  try {
    // Only the parsed lines go to the exporter; title, key, time signature and BPM come from the
    // arguments.
    saved = export_pages(parsed.lines, plan.prefix, options, render_options_of(o, title, key, time_signature, bpm, page));
  } catch (const OSError& e) {
    log_with_stack(*log, spdlog::level::err, fmt::format("出图失败：{}", e.what()),
                   format_exception(std::current_exception()));
    print_write_failure(plan.prefix, suffix, e.what());
    return 1;
  } catch (const ValueError& e) {
    // Bad settings, a page too short, or an image too large for its format.
    log->error("渲染参数不合法：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  }
  // One "Saved:" line per image, with its size, theme, the page arguments and its page number out
  // of the total.
  for (const SavedImage& image : saved) {
    const std::string facts = fmt::format("({}x{}, theme={}, page={}/{}, {}/{})", image.width, image.height,
                                          image.theme, o.page, o.page_mode, image.page, image.pages);
    say("Saved: " + image.path + " " + facts);
    log->info("已出图 {} {}", image.path, facts);
  }
  return 0;
}

namespace {

// Renders and saves a drafted score's images named after its title and the --out prefix.
std::vector<std::string> save_draft_images(const Options& o, const ParsedScore& parsed, const std::string& title,
                                           const std::string& key, const std::string& time_signature,
                                           std::optional<int> bpm, const std::optional<std::string>& out) {
  // Exceptions are not caught here; a bad page, a folder that cannot be created or an export
  // failure reaches the caller of the writer.
  const Page page = parse_page_arg(o.page);
  const ExportOptions options = export_options_of(o);
  const std::string prefix = resolve_output_prefix(title, out);
  return export_score(parsed, prefix, options, render_options_of(o, title, key, time_signature, bpm, page));
}

}  // namespace

// The lambda holds its own copy of the options, so the writer stays usable after the caller's
// Options is gone.
audio::DraftRenderFn draft_image_writer(const Options& o) {
  return [o](const audio::DraftRender& r) {
    return save_draft_images(o, *r.score, r.title, r.key, r.time_signature, r.bpm, r.out_prefix);
  };
}

}  // namespace numbra::cli
