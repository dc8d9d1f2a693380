// Rendering at scale: generated scores (four measures a line with chords, lyrics, grace
// notes, triplets and harmonica marks) exported as the command line does, both colour
// schemes, in long and in paged (9:16) mode, as PNG and as JPEG. Each run is a child
// process of its own, so its peak memory is its own. Next to it, the floor: the same pixel
// rows compressed by zlib at level 6 (PNG) or encoded by libjpeg at quality 90 (JPEG) in one
// thread, outside the project's encoder, timing only the compression in CPU time.
//   bench_render [--lines 60,400,4000] [--modes long,paged] [--formats png,jpg]
//                [--cpus 4,1] [--repeat 3] [--write DIR] [--floor no] [--stages yes]
// --floor no leaves the floor out, to profile ours alone; --stages yes prints where the time
// of one scheme goes: layout, recording the drawing, painting strips, PNG on 1 and 4 threads.
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "numbra/engrave/exporter.h"
#include "numbra/engrave/renderer_internal.h"
#include "numbra/engrave/theme.h"
#include "tests/fixtures/score_fixture.h"

using namespace numbra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<ScoreLine> score_of(int n_lines) {
  const char* bars[] = {
      "1_ 2_ 3 5 6", "5. 3_ 2-",     "1' 7 6 #5",   "6 5 3_ 2_ 1",  "2,_ 3,_ 5, 6, 1",
      "3@ 2@ 1@ 2 3", "^3 5 6 1'",   "2' 1' 6--",    "5_ 6_ 5_ 3_ 2 1", "1~ 1 0 5,",
      "6,_ 1_ 2 #4 5", "3-- 0",     "1'' 7 6 5",   "4 3 2_ ^1 2_",  "1--- ",
  };
  const char* chords[] = {"C", "Am", "F", "G7", "Em", "Dm", "Cmaj7", "G"};
  const char* words[] = {"春", "风", "又", "绿", "江", "南", "岸", "明", "月", "何", "时", "照"};
  std::vector<ScoreLine> lines;
  int w = 0;
  for (int l = 0; l < n_lines; ++l) {
    ScoreLine line;
    for (int k = 0; k < 4; ++k) {
      const int pick = (l * 4 + k) % 15;
      Measure m = fixture::measure(bars[pick], k == 3 && l % 8 == 7 ? ":|" : "|", k == 0 && l % 8 == 4);
      if (k % 2 == 0) m.chord = chords[(l + k) % 8];
      for (auto& n : m.notes)
        if (!n->grace && !n->is_rest()) n->lyrics = {words[w++ % 12], l % 3 == 0 ? words[w % 12] : ""};
      line.push_back(std::move(m));
    }
    lines.push_back(std::move(line));
  }
  lines.back().back().bar_after = "||";
  return lines;
}

RenderOptions options_for(const std::string& mode) {
  RenderOptions opts;
  opts.song_title = "春江花月夜";
  opts.key = "bE";
  opts.time_signature = "4/4";
  opts.bpm = 96;
  opts.page = Page{"9:16"};
  opts.page_mode = mode;
  opts.annotation_mode = "harmonica";
  return opts;
}

void pin_to(int cpus) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++taken;
  sched_setaffinity(0, sizeof some, &some);
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The floor of one page: its rows as the file format stores them, compressed by zlib in one
// stream, fed a strip at a time so that no page has to exist whole. Only the compression
// calls are timed, in this thread's CPU time, so other work on the machine does not count.
struct Floor {
  double ms = 0;
  long long bytes = 0;
};

void png_floor(const imaging::StripImage& page, Floor& floor) {
  const int w = page.width();
  z_stream z{};
  deflateInit(&z, 6);
  std::vector<unsigned char> raw, out(1 << 20);
  const auto drain = [&](int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      const double t = thread_cpu_ms();
      deflate(&z, flush);
      floor.ms += thread_cpu_ms() - t;
      floor.bytes += (long long)(out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  page.rows().paint(1024, [&](const std::uint32_t* px, int, int count) {
    raw.resize(std::size_t(count) * (std::size_t(w) * 3 + 1));
    unsigned char* o = raw.data();
    for (int y = 0; y < count; ++y) {
      *o++ = 0;  // filter type None
      for (int x = 0; x < w; ++x) {
        const std::uint32_t v = px[std::size_t(y) * w + x];
        *o++ = std::uint8_t(v >> 16), *o++ = std::uint8_t(v >> 8), *o++ = std::uint8_t(v);
      }
    }
    z.next_in = raw.data();
    z.avail_in = uInt(raw.size());
    drain(Z_NO_FLUSH);
  });
  drain(Z_FINISH);
  deflateEnd(&z);
}

void jpeg_floor(const imaging::StripImage& page, Floor& floor) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(page.width());
  cinfo.image_height = JDIMENSION(page.height());
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  double t = thread_cpu_ms();
  jpeg_start_compress(&cinfo, TRUE);
  floor.ms += thread_cpu_ms() - t;
  std::vector<JSAMPROW> rows;
  page.rows().paint(256, [&](const std::uint32_t* px, int, int count) {
    rows.resize(std::size_t(count));
    for (int y = 0; y < count; ++y)
      rows[std::size_t(y)] = reinterpret_cast<JSAMPROW>(const_cast<std::uint32_t*>(px + std::size_t(y) * page.width()));
    const double t0 = thread_cpu_ms();
    jpeg_write_scanlines(&cinfo, rows.data(), JDIMENSION(count));
    floor.ms += thread_cpu_ms() - t0;
  });
  t = thread_cpu_ms();
  jpeg_finish_compress(&cinfo);
  floor.ms += thread_cpu_ms() - t;
  floor.bytes += (long long)size;
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
}

struct Outcome {
  double wall_ms = 0, cpu_ms = 0, floor_ms = 0;
  long peak_kb = 0;
  long long bytes = 0, floor_bytes = 0;
  int files = 0;
  long long pixels = 0;
};

// Runs `work` in a child pinned to `cpus` CPUs; the child writes one line of figures.
template <class F>
Outcome in_child(int cpus, F&& work) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (cpus > 0) pin_to(cpus);
    const Outcome o = work();
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%f %f %lld %lld %d %lld\n", o.wall_ms, o.floor_ms, o.bytes,
                                o.floor_bytes, o.files, o.pixels);
    [[maybe_unused]] auto w = write(fds[1], line, std::size_t(n));
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  Outcome o;
  std::sscanf(text.c_str(), "%lf %lf %lld %lld %d %lld", &o.wall_ms, &o.floor_ms, &o.bytes, &o.floor_bytes, &o.files,
              &o.pixels);
  o.cpu_ms = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
  o.peak_kb = use.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o.wall_ms = -1;
  return o;
}

// The best of `repeat` runs: on a shared machine other work only ever adds time. Peak
// memory is the largest of them.
template <class F>
Outcome best_of(int repeat, int cpus, F&& work) {
  Outcome best = in_child(cpus, work);
  for (int i = 1; i < repeat; ++i) {
    const Outcome o = in_child(cpus, work);
    best.wall_ms = std::min(best.wall_ms, o.wall_ms);
    best.cpu_ms = std::min(best.cpu_ms, o.cpu_ms);
    best.floor_ms = std::min(best.floor_ms, o.floor_ms);
    best.peak_kb = std::max(best.peak_kb, o.peak_kb);
  }
  return best;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One scheme, one thread, each stage timed on its own (PNG written to nowhere).
void print_stages(const std::vector<ScoreLine>& lines, const RenderOptions& opts, const std::string& mode) {
  const auto& fonts = detail::load_render_fonts();
  const auto& colours = THEMES[0].second;
  auto t = Clock::now();
  const auto plan = detail::plan_render(lines, opts, fonts);
  const double plan_ms = ms_since(t);
  std::vector<imaging::StripImage> pages;
  t = Clock::now();
  detail::draw_pages(plan, opts, fonts, colours, [&](int w, int h, imaging::Rgb bg) -> imaging::Surface& {
    return pages.emplace_back(w, h, bg);
  });
  const double record_ms = ms_since(t);
  t = Clock::now();
  for (const auto& page : pages) page.rows().paint(1024, [](const std::uint32_t*, int, int) {});
  const double paint_ms = ms_since(t);
  long long bytes = 0;
  const auto png = [&](int threads) {
    bytes = 0;
    const auto t0 = Clock::now();
    for (const auto& page : pages)
      imaging::write_png(page.rows(), std::nullopt, threads, [&](std::string_view b) { bytes += (long long)b.size(); });
    return ms_since(t0);
  };
  const double png_ms = png(1), png4_ms = png(4);
  std::printf("%6d %6s  one scheme: layout %.0f ms, recording %.0f ms, painting %.0f ms, painting + PNG %.0f ms "
              "(%.1f MB), on 4 threads %.0f ms\n",
              int(lines.size()), mode.c_str(), plan_ms, record_ms, paint_ms, png_ms, bytes / 1e6, png4_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lines_arg = "60,400,4000", modes_arg = "long,paged", formats_arg = "png,jpg", cpus_arg = "4,1";
  std::string write_dir;
  int repeat = 3;
  bool with_floor = true, stages = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--lines") lines_arg = argv[i + 1];
    else if (a == "--modes") modes_arg = argv[i + 1];
    else if (a == "--formats") formats_arg = argv[i + 1];
    else if (a == "--cpus") cpus_arg = argv[i + 1];
    else if (a == "--write") write_dir = argv[i + 1];
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--floor") with_floor = std::string(argv[i + 1]) != "no";
    else if (a == "--stages") stages = std::string(argv[i + 1]) == "yes";
  }
  const fs::path out_dir = write_dir.empty() ? fs::temp_directory_path() / ("bench_render_" + std::to_string(getpid()))
                                             : fs::path(write_dir);
  fs::create_directories(out_dir);
  // Fonts are loaded once per process; load them before any child is forked.
  detail::load_render_fonts();
  std::printf("bench_render: both schemes, 9:16 width, harmonica marks; ours = export to files as the command line "
              "does (wall, and the\nprocess's CPU time); floor = zlib level 6 (png) or libjpeg q90 (jpg) over the same "
              "rows in one thread, compression\ncalls only, in thread CPU time; size/fl = our files' bytes over the "
              "floor's; peak = the run's maximum resident memory;\ntimes are the best of %d runs\n", repeat);
  std::printf("%6s %6s %4s %5s %6s %9s %9s %9s %8s %8s %8s %8s %9s\n", "lines", "mode", "fmt", "cpus", "files",
              "Mpx", "wall", "cpu", "floor", "wall/fl", "cpu/fl", "size/fl", "peakMiB");
  for (const std::string& n_text : split(lines_arg)) {
    const int n_lines = std::atoi(n_text.c_str());
    const auto lines = score_of(n_lines);
    for (const std::string& mode : split(modes_arg)) {
      const RenderOptions opts = options_for(mode);
      if (stages) in_child(4, [&] {
          print_stages(lines, opts, mode);
          std::fflush(stdout);
          return Outcome{};
        });
      for (const std::string& fmt : split(formats_arg)) {
        const Outcome floor = best_of(with_floor ? repeat : 1, 1, [&] {
          Outcome o;
          if (!with_floor) return o;
          Floor f;
          for (const auto& [name, colours] : THEMES) {
            const auto plan = detail::plan_render(lines, opts, detail::load_render_fonts());
            std::optional<imaging::StripImage> page;
            auto finish = [&] {
              if (!page) return;
              if (fmt == "png") png_floor(*page, f);
              else if (page->height() <= 65500) jpeg_floor(*page, f);
              o.pixels += (long long)page->width() * page->height();
              page.reset();
            };
            detail::draw_pages(plan, opts, detail::load_render_fonts(), colours,
                               [&](int w, int h, imaging::Rgb bg) -> imaging::Surface& {
                                 finish();
                                 return page.emplace(w, h, bg);
                               });
            finish();
          }
          o.floor_ms = f.ms;
          o.floor_bytes = f.bytes;
          return o;
        });
        for (const std::string& cpus_text : split(cpus_arg)) {
          const int cpus = std::atoi(cpus_text.c_str());
          const fs::path prefix = out_dir / ("score" + n_text + "_" + mode);
          const Outcome ours = best_of(repeat, cpus, [&] {
            Outcome o;
            const auto t = Clock::now();
            std::vector<std::string> paths;
            try {
              paths = export_score(lines, prefix.string(), ExportOptions{.theme = "both", .fmt = fmt}, opts);
            } catch (const ValueError&) {
              // too large for the format: no files, reported by the parent
            }
            o.wall_ms = ms_since(t);
            o.files = int(paths.size());
            for (const auto& p : paths) o.bytes += (long long)fs::file_size(p);
            return o;
          });
          if (ours.files == 0) {
            std::printf("%6d %6s %4s %5d  refused: too large for the format\n", n_lines, mode.c_str(), fmt.c_str(),
                        cpus);
            continue;
          }
          std::printf("%6d %6s %4s %5d %6d %9.1f %7.0fms %7.0fms %6.0fms %7.2fx %7.2fx %7.3fx %9.0f   %.1f MB\n",
                      n_lines, mode.c_str(), fmt.c_str(), cpus, ours.files, floor.pixels / 1e6, ours.wall_ms,
                      ours.cpu_ms, floor.floor_ms, ours.wall_ms / floor.floor_ms, ours.cpu_ms / floor.floor_ms,
                      double(ours.bytes) / double(floor.floor_bytes), ours.peak_kb / 1024.0, ours.bytes / 1e6);
          std::fflush(stdout);
        }
      }
    }
  }
  if (write_dir.empty()) fs::remove_all(out_dir);
  std::printf("targets: peak <= 150 MiB at 4000 lines (long and paged); 400 lines png: <= 500 ms on 4 CPUs, "
              "one CPU <= 1.1x floor\n");
  return 0;
}
