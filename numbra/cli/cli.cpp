#include "numbra/cli/cli.h"

#include <dlfcn.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "numbra/audio/front/analyze_mode.h"
#include "numbra/audio/audio.h"
#include "numbra/audio/front/check_modes.h"
#include "numbra/audio/front/from_audio_mode.h"
#include "numbra/config/config.h"
#include "numbra/engrave/exporter.h"
#include "numbra/score/model.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/json.h"
#include "numbra/support/text.h"
#include "numbra/config/version.h"

namespace fs = std::filesystem;

namespace numbra::cli {
namespace {

// Every line the command line prints goes out at once.
void say(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string choices_help(std::span<const NamedText> labels) {
  std::vector<std::string> parts;
  for (const NamedText& l : labels) parts.push_back(fmt::format("{}={}", l.name, l.text));
  return text::join_list(parts);
}

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal().string();
}

// ---- option parser -----------------------------------------------------------------------

const char* const DESCRIPTION = "根据 score 目录谱文件生成简谱图（白底黑字 / 黑底白字）";

CLI::Option* text_option(CLI::App& app, const std::string& name, std::optional<std::string>& dest,
                         const std::string& help) {
  return app.add_option_function<std::string>(name, [&dest](const std::string& v) { dest = v; }, help)
      ->type_name("TEXT");
}

std::vector<std::string> strings(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

template <typename Names>
std::vector<std::string> strings(const Names& names) {
  return std::vector<std::string>(std::begin(names), std::end(names));
}

template <typename Entries>
std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.emplace_back(e.name);
  return names;
}

// CLI11 pads the option column by bytes; Chinese value names would push the help text
// out of line, so pad by terminal columns instead.
class ColumnFormatter final : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    const std::size_t wid = get_column_width();
    const std::size_t used = text::display_width(name);
    std::string out = name;
    if (!desc.empty()) {
      if (used >= wid)
        out += "\n" + std::string(wid, ' ');
      else
        out += std::string(wid - used, ' ');
      for (char c : desc) {
        out += c;
        if (c == '\n') out += std::string(wid, ' ');
      }
    }
    return out + "\n";
  }
};

std::unique_ptr<CLI::App> build_arg_parser(Options& o, const std::string& prog) {
  auto app = std::make_unique<CLI::App>(DESCRIPTION, prog);
  app->formatter(std::make_shared<ColumnFormatter>());
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->set_help_flag("-h,--help", "显示帮助并退出");
  app->set_version_flag("--version", prog + " " + std::string(VERSION), "显示版本号并退出");

  app->add_option_function<std::string>("score", [&o](const std::string& v) { o.score = v; },
                                        "谱文件名或路径（可省略以打开预览窗口；默认在 " +
                                            absolute_text(default_score_dir()) + " 下查找）")
      ->type_name("TEXT");
  text_option(*app, "-o,--out", o.out,
              "输出目录或文件名前缀（默认：" + absolute_text(default_image_dir()) + "，前缀为曲名）");
  app->add_option("--theme", o.theme, "输出主题（默认 both；both 与 all 同义）")
      ->check(CLI::IsMember(strings(THEME_CHOICES)));
  app->add_option("--format", o.format, "输出格式（默认 png；jpg 与 jpeg 同一个 .jpg 后缀）")
      ->check(CLI::IsMember(names_of(FORMATS)));
  app->add_option("--quality", o.quality, "JPG / WebP 质量 1–100（默认 90；PNG 忽略此参数）");
  app->add_option("--dpi", o.dpi, "写入图片的 DPI 元数据，不重采样（默认 0 = 不写）");
  app->add_option("--density", o.density, "排版密度：紧凑 / 标准 / 宽松（默认 standard）")
      ->check(CLI::IsMember(names_of(DENSITY_PRESETS)));
  text_option(*app, "--key", o.key, "覆盖曲调（如 C、#F、bB）；不给则用谱文件里的");
  text_option(*app, "--time", o.time_signature, "覆盖拍号（如 4/4）；不给则用谱文件里的");
  app->add_option_function<int>("--bpm", [&o](const int& v) { o.bpm = v; }, "覆盖 BPM；不给则用谱文件里的")
      ->type_name("INT");
  app->add_option("--page", o.page, "画布宽度：auto / 9:16 / 3:4 / 16:9 / A4，或 WIDTHxHEIGHT（默认 auto）");
  app->add_option("--page-mode", o.page_mode,
                  "版式：long = 一张长图（默认，整首谱一张图）；paged = 按 --page 的页高分页")
      ->check(CLI::IsMember(strings(PAGE_MODES)));
  app->add_flag("--cli", o.cli, "使用命令行交互（不打开预览窗口）");
  app->add_flag("--gui", o.gui, "强制打开预览窗口");
  app->add_option_function<std::string>("--ui", [&o](const std::string& v) { o.ui = v; },
                                        "界面：qt = 默认的新界面（需要装 Qt 库）；tk = 旧版界面；"
                                        "也可以设环境变量 NUMBRA_UI 来选")
      ->check(CLI::IsMember(strings({"tk", "qt"})));

  std::vector<std::string> modes(std::begin(ANNOTATION_MODES), std::end(ANNOTATION_MODES));
  app->add_option_function<std::string>(
         "--annotation-mode", [&o](const std::string& v) { o.annotation_mode = v; },
         fmt::format("谱面指法标注：{}（默认 off；显式指定优先于 --harmonica）", choices_help(ANNOTATION_MODE_LABELS)))
      ->type_name("类型")
      ->check(CLI::IsMember(modes));
  app->add_flag("--harmonica", o.harmonica, "开启口琴 · 吹吸标注（等价 --annotation-mode harmonica）");
  std::vector<std::string> kinds(std::begin(HARMONICA_KINDS), std::end(HARMONICA_KINDS));
  app->add_option_function<std::string>(
         "--harmonica-kind", [&o](const std::string& v) { o.harmonica_kind = v; },
         fmt::format("口琴类型，隐含开启 --harmonica：{}", choices_help(HARMONICA_KIND_LABELS)))
      ->type_name("琴型")
      ->check(CLI::IsMember(kinds));

  text_option(*app, "--audio-check", o.audio_check,
              "解码自检：把一段音频的解码报告写成 JSON（打包冒烟用；不开窗口、不出图）")
      ->type_name("音频文件");
  text_option(*app, "--play-check", o.play_check,
              "播放自检：静音播 0.5 秒断言状态机走完（打包冒烟用；不开窗口、不出图）")
      ->type_name("音频文件");
  text_option(*app, "--analyze", o.analyze, "只分析调性 / BPM / 拍号，把结果写成 JSON（不开窗口、不出图）")
      ->type_name("音频文件");
  text_option(*app, "--from-audio", o.from_audio, "从音频生成简谱初稿文本（转谱 → 旋律 → 量化 → 和弦 → 文本）")
      ->type_name("音频文件");
  text_option(*app, "--json", o.json, "--analyze 的输出路径（默认与音频同目录，后缀 .analysis.json）")
      ->type_name("JSON路径");
  text_option(*app, "--engine", o.engine, "--from-audio 的转谱引擎（默认挑第一个可用的；keyvane 需要单独装 sidecar）")
      ->check(CLI::IsMember(strings({"light", "keyvane"})));
  text_option(*app, "--grid", o.grid, "量化网格：8 = 1/8 音符（默认），16 = 1/16")
      ->check(CLI::IsMember(strings({"8", "16"})));
  text_option(*app, "--range", o.range_name, "音区：auto / vocal / instrument / high（默认 auto）")
      ->check(CLI::IsMember(strings({"auto", "vocal", "instrument", "high"})));
  text_option(*app, "--start", o.start, "只处理这一时刻之后的音频；写法 83（秒）或 1:23（默认从头）")
      ->type_name("时间");
  text_option(*app, "--end", o.end, "只处理到这一时刻为止；写法 1:45 或 1:45.5（默认到结尾）")->type_name("时间");
  app->add_flag("--render", o.render, "--from-audio 生成文本后顺便出图（按 --theme / --page 等参数）");
  text_option(*app, "--title", o.title, "--from-audio 的曲名（默认取文件名 + （音频初稿））");
  return app;
}

std::string usage_line(const CLI::App& app) {
  CLI::Formatter formatter;
  return formatter.make_usage(&app, app.get_name());
}

// Long options may be shortened to any unambiguous prefix. Returns an error text for an
// ambiguous one; "" when every argument is fine.
std::string expand_prefixes(const CLI::App& app, std::vector<std::string>& args) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options())
    for (const std::string& l : opt->get_lnames()) names.push_back(l);
  for (std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) continue;
    const auto eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    std::vector<std::string> matches;
    for (const std::string& n : names)
      if (n.compare(0, name.size(), name) == 0) matches.push_back("--" + n);
    if (matches.size() == 1) {
      arg = matches[0] + (eq == std::string::npos ? "" : arg.substr(eq));
    } else if (matches.size() > 1) {
      return fmt::format("ambiguous option: --{} could match {}", name, text::join(matches, ", "));
    }
  }
  return "";
}

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& args, std::string_view prog) {
  Options o;
  auto app = build_arg_parser(o, std::string(prog));
  std::vector<std::string> expanded = args;
  if (const std::string error = expand_prefixes(*app, expanded); !error.empty()) {
    std::cerr << usage_line(*app) << prog << ": error: " << error << std::endl;
    return {std::nullopt, 2};
  }
  std::vector<std::string> reversed(expanded.rbegin(), expanded.rend());  // CLI11 takes them backwards
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app->help() << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << usage_line(*app) << prog << ": error: " << e.what() << std::endl;
    return {std::nullopt, 2};
  }
  return {std::move(o), 0};
}

std::string help_text(std::string_view prog) {
  Options o;
  return build_arg_parser(o, std::string(prog))->help();
}

// ---- shells ------------------------------------------------------------------------------

namespace {

fs::path shell_library(std::string_view name) { return files::program_folder() / fmt::format("lib{}.so", name); }

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks for a shared library by file name in the library search folders, without loading it.
bool system_library_present(std::string_view file) {
  std::vector<std::string> dirs;
  if (const char* extra = std::getenv("LD_LIBRARY_PATH"))
    for (const std::string& d : text::split(extra, ":"))
      if (!d.empty()) dirs.push_back(d);
  for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib",
                        "/usr/local/lib"})
    dirs.emplace_back(d);
  for (const std::string& d : dirs)
    if (file_exists(fs::path(d) / file)) return true;
  return false;
}

struct ShellEntry {
  const char* library;  // shared library beside the program
  const char* symbol;   // extern "C" int symbol(void)
  const char* hint;     // what to install when it cannot be loaded
};

constexpr ShellEntry QT_SHELL{"numbra_qt", "numbra_run_gui_qt",
                              "错误：Qt 界面启动不了（{}）。\n装一下：sudo apt install qt6-base-dev libqt6widgets6"
                              "（或改用旧版界面：--ui tk）"};
constexpr ShellEntry TK_SHELL{"numbra_tk", "numbra_run_gui",
                              "错误：Tk 界面启动不了（{}）。\n装一下：sudo apt install tcl8.6 tk8.6 tkdnd"};

int run_shell(const ShellEntry& shell) {
  bootstrap();
  const fs::path lib = shell_library(shell.library);
  std::string reason;
  if (!file_exists(lib)) {
    reason = "没有 " + lib.string();
  } else if (void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (auto start = reinterpret_cast<int (*)()>(::dlsym(handle, shell.symbol))) return start();
    reason = fmt::format("{} 里没有 {}", lib.string(), shell.symbol);
  } else {
    const char* e = ::dlerror();
    reason = e ? e : lib.string();
  }
  std::cerr << fmt::format(fmt::runtime(shell.hint), reason) << std::endl;
  return 2;
}

}  // namespace

bool qt_shell_installed() {
  return file_exists(shell_library(QT_SHELL.library)) && system_library_present("libQt6Widgets.so.6");
}

std::string resolve_ui_backend(const std::optional<std::string>& explicit_choice) {
  std::string choice;
  if (explicit_choice) {
    choice = *explicit_choice;
  } else if (const char* env = std::getenv("NUMBRA_UI")) {
    choice = env;
  }
  choice = text::lower_ascii(text::strip(choice));
  if (choice == "qt" || choice == "tk") return choice;
  return qt_shell_installed() ? "qt" : "tk";
}

int launch_gui(const std::optional<std::string>& ui) {
  return resolve_ui_backend(ui) == "qt" ? run_shell(QT_SHELL) : run_shell(TK_SHELL);
}

// ---- interactive entry -------------------------------------------------------------------

namespace {

std::atomic<bool> g_interrupted{false};

// After Ctrl+C the interrupt watcher owns the console (message, exit pause, end of the
// process); a reader that wakes up then must not touch it any more.
void stop_if_interrupted() {
  if (!g_interrupted.load()) return;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool read_line(std::istream& in, std::string& line) {
  const bool ok = static_cast<bool>(std::getline(in, line));
  stop_if_interrupted();
  return ok;
}

}  // namespace

EnteredScore prompt_score_interactive(std::istream& in, std::ostream& out) {
  out << "请输入曲名：" << std::flush;
  std::string line;
  if (!read_line(in, line)) {
    out << '\n' << std::flush;
    throw ValueError("没有读到曲名（输入已结束）");
  }
  EnteredScore entered;
  entered.title = text::strip(line);
  if (entered.title.empty()) throw ValueError("曲名不能为空");
  check_score_title(entered.title);
  out << "请输入铺子：\n" << std::flush;
  out << "（可多行粘贴；空行会被忽略；全部输完后，单独一行输入 结束 再回车）\n" << std::flush;
  int counter = 0;
  while (read_line(in, line)) {
    const std::string s = text::strip(line);
    if (s == "END" || s == "end" || s == "结束") break;
    if (s.empty()) continue;
    ++counter;
    if (is_comment(s)) continue;
    entered.lines.emplace_back(counter, s);
  }
  if (entered.lines.empty()) throw ValueError("铺子不能为空（输完谱面后请输入：结束）");
  return entered;
}

std::string save_interactive_score(std::string_view song_title, const std::vector<NumberedLine>& scored,
                                   const std::string& key, const std::string& time_signature,
                                   std::optional<int> bpm, const std::optional<fs::path>& folder) {
  const fs::path dir = folder ? *folder : default_score_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OSError(fmt::format("{}: '{}'", ec.message(), dir.string()));
  const std::string name = safe_filename(song_title);
  // Never replace a score the user already has: take the first free name.
  fs::path path = dir / (name + ".txt");
  for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n) path = dir / fmt::format("{}_{}.txt", name, n);
  write_score_text(path, song_title, scored, ScoreHeader{key, time_signature, bpm});
  return path.string();
}

// ---- render road -------------------------------------------------------------------------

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
      if (v > 1'000'000'000) throw ValueError(fmt::format("页面尺寸太大：{}", s));
    }
    return static_cast<int>(v);
  };
  const auto width = number(w);
  const auto height = number(h);
  if (width && height) return PageSize{*width, *height};
  return s;
}

std::string resolve_annotation_mode_from_args(const Options& o) {
  if (given(o.annotation_mode)) return *o.annotation_mode;
  if (o.harmonica || given(o.harmonica_kind)) return "harmonica";
  return "off";
}

namespace {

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

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OSError(fmt::format("{}: '{}'", ec.message(), folder.string()));
}

}  // namespace

std::string resolve_output_prefix(std::string_view title, const std::optional<std::string>& out) {
  const PrefixPlan plan = plan_output_prefix(title, out);
  create_folder(plan.folder);
  return plan.prefix;
}

namespace {

std::string suffix_of_format(std::string_view format) {
  const std::string f = text::lower_ascii(text::strip(format));
  for (const NamedText& format : FORMATS)
    if (format.name == f) return std::string(format.text);
  return std::string(FORMATS[0].text);
}

ExportOptions export_options_of(const Options& o) {
  return ExportOptions{.theme = o.theme, .fmt = o.format, .quality = o.quality, .dpi = o.dpi};
}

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
  const Page page = parse_page_arg(o.page);
  const ExportOptions options = export_options_of(o);
  const std::string prefix = resolve_output_prefix(title, out);
  return export_score(parsed, prefix, options, render_options_of(o, title, key, time_signature, bpm, page));
}

}  // namespace

audio::DraftRenderFn draft_image_writer(const Options& o) {
  return [o](const audio::DraftRender& r) {
    return save_draft_images(o, *r.score, r.title, r.key, r.time_signature, r.bpm, r.out_prefix);
  };
}

// ---- audio modes -------------------------------------------------------------------------

namespace {

int run_audio_check(const std::string& path, const std::optional<std::string>& out) {
  return audio::audio_check_mode(path, out);
}

int run_play_check(const std::string& path, const std::optional<std::string>& out) {
  return audio::play_check_mode(path, out);
}

int run_analyze(const std::string& path, const Options& o) {
  return audio::run_analyze_mode(audio::AnalyzeModeArgs{path, o.json, o.start, o.end});
}

int run_from_audio(const std::string& path, const Options& o) {
  audio::FromAudioArgs args;
  args.path = path;
  args.engine = o.engine;
  args.key = o.key;
  args.bpm = o.bpm;
  args.time = o.time_signature;
  if (given(o.grid)) args.grid = *o.grid;
  if (given(o.range_name)) args.range = *o.range_name;
  args.title = o.title;
  args.start = o.start;
  args.end = o.end;
  args.out = o.out;
  args.render = o.render;
  audio::FromAudioHooks hooks;
  hooks.render = draft_image_writer(o);
  return audio::run_from_audio_mode(args, hooks);
}

}  // namespace

std::optional<int> run_audio_modes(const Options& o) {
  if (given(o.audio_check)) return run_audio_check(*o.audio_check, o.out);
  if (given(o.play_check)) return run_play_check(*o.play_check, o.out);
  if (given(o.analyze)) return run_analyze(*o.analyze, o);
  if (given(o.from_audio)) return run_from_audio(*o.from_audio, o);
  return std::nullopt;
}

// ---- main --------------------------------------------------------------------------------

namespace {

int render_road(const Options& o) {
  auto log = logger();
  std::string title, key, time_signature;
  std::optional<int> bpm;
  ParsedScore parsed;
  try {
    std::vector<NumberedLine> lines;
    if (given(o.score)) {
      LoadedScore score = load_score(resolve_score_path(*o.score));
      title = std::move(score.title);
      lines = std::move(score.lines);
      key = std::move(score.key);
      time_signature = std::move(score.time_signature);
      bpm = score.bpm;
    } else {
      EnteredScore entered = prompt_score_interactive(std::cin, std::cout);
      title = entered.title;
      lines = std::move(entered.lines);
      say("已保存谱文件：" + save_interactive_score(title, lines));
    }
    std::vector<ScoreEntry> entries;
    entries.reserve(lines.size());
    for (auto& [line_no, text] : lines) entries.push_back(ScoreEntry{line_no, std::move(text), std::nullopt});
    parsed = parse_score(entries, [](const std::string& warning) { say("提示：" + warning); });
  } catch (const ValueError& e) {
    log->error("读谱/解析失败：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  } catch (const OSError& e) {
    log->error("读谱/解析失败：{}", e.what());
    say(std::string("错误：") + e.what());
    return 1;
  }
  if (o.key) key = text::strip(*o.key);
  if (o.time_signature) time_signature = text::strip(*o.time_signature);
  if (o.bpm) {
    if (*o.bpm <= 0) {
      say(fmt::format("错误：BPM 必须是正整数，收到 {}", *o.bpm));
      return 1;
    }
    bpm = o.bpm;
  }
  return render_parsed(parsed, o, title, key, time_signature, bpm);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  bootstrap();
  const std::string prog = argv.empty() ? "make_numbra" : fs::path(argv[0]).filename().string();
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  ParseOutcome parsed = parse_args(args, prog.empty() ? "make_numbra" : prog);
  if (!parsed.options) return parsed.exit_code;
  const Options& o = *parsed.options;
  if (auto code = run_audio_modes(o)) return *code;
  if (o.gui || (!o.cli && !given(o.score))) return launch_gui(o.ui);
  return render_road(o);
}

// ---- entry program -----------------------------------------------------------------------

namespace {

std::atomic<int> g_pause_code{-1};  // the exit code while the exit pause waits
int g_interrupt_pipe[2] = {-1, -1};

void on_interrupt_signal(int sig) {
  const int waiting = g_pause_code.load();
  if (waiting >= 0) ::_exit(waiting);           // an interrupt ends the exit pause
  if (g_interrupted.exchange(true)) ::_exit(1);  // a second one does not wait for the first
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const auto n = ::write(g_interrupt_pipe[1], &byte, 1);
}

// Runs outside the signal handler: takes the writers' temporaries along, then prints and
// pauses when packaged (Ctrl+C) or ends as the signal would have (a hang-up or termination).
void watch_for_interrupt() {
  char sig = 0;
  while (::read(g_interrupt_pipe[0], &sig, 1) < 0 && errno == EINTR) {
  }
  files::discard_temporaries();
  if (sig != SIGINT) {
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  std::cout << "\n已取消" << std::endl;
  pause_on_error_if_frozen(1);
  std::fflush(nullptr);
  std::_Exit(1);
}

void install_interrupt_handler() {
  if (::pipe(g_interrupt_pipe) != 0) return;
  std::thread(watch_for_interrupt).detach();
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  for (const int sig : {SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // Started under nohup (or told to ignore them otherwise): still ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

void pause_on_error_if_frozen(int code) {
  if (code == 0 || !is_frozen() || !stream_exists(STDIN_FILENO)) return;
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::cout << "\n按回车键退出..." << std::flush;
  g_pause_code = code;
  char c;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
  }
  g_pause_code = -1;
}

int run_entry_program(int argc, char** argv) {
  install_interrupt_handler();
  int code = 1;
  try {
    code = main(std::vector<std::string>(argv, argv + argc));
  } catch (...) {
    code = report_crash(std::current_exception());
  }
  pause_on_error_if_frozen(code);
  return code;
}

}  // namespace numbra::cli
