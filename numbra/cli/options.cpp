// The option table: parse_args and the help text.
#include <algorithm>
#include <iostream>
#include <memory>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/cli/cli.h"
#include "numbra/cli/cli_internal.h"
#include "numbra/config/version.h"
#include "numbra/engrave/exporter.h"
#include "numbra/score/model.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra::cli {
namespace {

using detail::absolute_text;

// Formats each label as "name=text" and joins them, so the help of --annotation-mode and
// --harmonica-kind lists its choices from the same label tables the renderer uses.
std::string choices_help(std::span<const NamedText> labels) {
  std::vector<std::string> parts;
  for (const NamedText& l : labels) parts.push_back(fmt::format("{}={}", l.name, l.text));
  return text::join_list(parts);
}

const char* const DESCRIPTION = "根据 score 目录谱文件生成简谱图（白底黑字 / 黑底白字）";

// Registers a string option whose callback stores into dest, so dest stays nullopt unless the
// option appears. dest is captured by reference and must outlive the parse, as the Options in
// parse_args does. Returns the option so callers can chain type_name or check.
CLI::Option* text_option(CLI::App& app, const std::string& name, std::optional<std::string>& dest,
                         const std::string& help) {
  return app.add_option_function<std::string>(name, [&dest](const std::string& v) { dest = v; }, help)
      ->type_name("TEXT");
}

// Turns a literal list into the vector that CLI::IsMember takes.
std::vector<std::string> strings(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// The same for any range of names, such as THEME_CHOICES or PAGE_MODES.
template <typename Names>
std::vector<std::string> strings(const Names& names) {
  return std::vector<std::string>(std::begin(names), std::end(names));
}

// --engine accepts exactly the ids of the engines in audio::engine_specs().
std::vector<std::string> engine_ids() {
  std::vector<std::string> ids;
  for (const audio::EngineSpec& e : audio::engine_specs()) ids.push_back(e.id);
  return ids;
}

// The name field of each entry, for tables such as FORMATS and DENSITY_PRESETS.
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
  // Pads the name to the column width by display width. Example: width 30 and a name 12 columns
  // wide gives 18 spaces; a name 30 or more columns wide puts the description on the next line,
  // indented by the full width. Each newline inside the description is followed by the same indent
  // so continuation lines align.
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

// Binds every option to a field of o by reference; the parser must not be used after o is gone.
std::unique_ptr<CLI::App> build_arg_parser(Options& o, const std::string& prog) {
  auto app = std::make_unique<CLI::App>(DESCRIPTION, prog);
  app->formatter(std::make_shared<ColumnFormatter>());
  // A repeated option keeps its last value instead of raising an error.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->set_help_flag("-h,--help", "显示帮助并退出");
  // The version text is "prog VERSION"; parse_args prints it when CLI11 signals CallForVersion.
  app->set_version_flag("--version", prog + " " + std::string(VERSION), "显示版本号并退出");

  // The help text embeds the absolute default score folder, worked out when the parser is built.
  app->add_option_function<std::string>("score", [&o](const std::string& v) { o.score = v; },
                                        "谱文件名或路径（可省略以打开预览窗口；默认在 " +
                                            absolute_text(default_score_dir()) + " 下查找）")
      ->type_name("TEXT");
  text_option(*app, "-o,--out", o.out,
              "输出目录或文件名前缀（默认：" + absolute_text(default_image_dir()) + "，前缀为曲名）");
  // Options bound directly to a field keep that field's default (here "both") when not given.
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
  // A callback instead of a bound int, so an absent --bpm stays nullopt rather than taking a
  // default.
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

  // Copied into a vector because CLI::IsMember needs a container of strings.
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
      ->check(CLI::IsMember(engine_ids()));
  text_option(*app, "--grid", o.grid, "量化网格：8 = 1/8 音符（默认），16 = 1/16")
      ->check(CLI::IsMember(strings({"8", "16"})));
  text_option(*app, "--range", o.range_name, "音区：auto / vocal / instrument / high（默认 auto）")
      ->check(CLI::IsMember(strings(audio::RANGE_KEYS)));
  text_option(*app, "--start", o.start, "只处理这一时刻之后的音频；写法 83（秒）或 1:23（默认从头）")
      ->type_name("时间");
  text_option(*app, "--end", o.end, "只处理到这一时刻为止；写法 1:45 或 1:45.5（默认到结尾）")->type_name("时间");
  app->add_flag("--render", o.render, "--from-audio 生成文本后顺便出图（按 --theme / --page 等参数）");
  text_option(*app, "--title", o.title, "--from-audio 的曲名（默认取文件名 + （音频初稿））");
  return app;
}

// A default formatter's usage line, printed before every usage error.
std::string usage_line(const CLI::App& app) {
  CLI::Formatter formatter;
  return formatter.make_usage(&app, app.get_name());
}

// Long options may be shortened to any unambiguous prefix. Returns an error text for an
// ambiguous one; "" when every argument is fine.
std::string expand_prefixes(const CLI::App& app, std::vector<std::string>& args) {
  // Every long name of every option, including the help and version flags.
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options())
    for (const std::string& l : opt->get_lnames()) names.push_back(l);
  for (std::string& arg : args) {
    // Everything after "--" is positional and is left alone.
    if (arg == "--") break;
    // Short options, positionals and words of two characters or fewer are not expanded.
    if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0) continue;
    const auto eq = arg.find('=');
    // The name runs up to any '='; "--qual=80" gives "qual".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // An exact name stays as it is even when it is also a prefix of another, so "--page" never
    // clashes with "--page-mode".
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    std::vector<std::string> matches;
    for (const std::string& n : names)
      if (n.compare(0, name.size(), name) == 0) matches.push_back("--" + n);
    // With no match the argument is left unchanged, so CLI11 reports it as an unknown option.
    if (matches.size() == 1) {
      arg = matches[0] + (eq == std::string::npos ? "" : arg.substr(eq));
    } else if (matches.size() > 1) {
      return fmt::format("ambiguous option: --{} could match {}", name, text::join(matches, ", "));
    }
  }
  return "";
}

}  // namespace

// Expands prefixes, parses into a fresh Options through the bound callbacks, and turns CLI11's
// help, version and error exceptions into printed text with exit codes.
ParseOutcome parse_args(const std::vector<std::string>& args, std::string_view prog) {
  Options o;
  auto app = build_arg_parser(o, std::string(prog));
  std::vector<std::string> expanded = args;
  // An ambiguous prefix is printed in the same shape as CLI11's own errors and gives exit code 2.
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

// Builds a throwaway parser on scratch options, so the text always matches what parse_args
// accepts.
std::string help_text(std::string_view prog) {
  Options o;
  return build_arg_parser(o, std::string(prog))->help();
}

}  // namespace numbra::cli
