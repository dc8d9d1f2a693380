// What the copy a busy window's end writes costs: keeping it at each change (the active tab
// as the widgets hold it, the resting tabs reused when unchanged) and writing it as the
// draft, for five tabs of 1 KB, 100 KB and 1 MB each.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "numbra/shell/session.h"

using namespace numbra;
using Clock = std::chrono::steady_clock;

namespace {

std::string body_of(std::size_t bytes) {
  const std::string line = "1 2 3 4 | 5 6 7 1' | 1' 7 6 5 | 4 3 2 1 |\n";
  std::string body;
  while (body.size() < bytes) body += line;
  return body;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/numbra-bench-draft-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  ::setenv("NUMBRA_USER_DIR", dir.c_str(), 1);
  std::printf("%-10s %18s %18s\n", "tab size", "keep (us/change)", "write (ms)");
  for (const std::size_t size : {std::size_t(1) << 10, std::size_t(100) << 10, std::size_t(1) << 20}) {
    std::vector<app::DocumentPtr> docs;
    for (int i = 0; i < 5; ++i) {
      auto d = std::make_shared<app::ScoreDocument>();
      d->title = "曲" + std::to_string(i);
      d->body = body_of(size);
      d->mark_clean();
      docs.push_back(d);
    }
    shell::DraftKeeper keeper;
    shell::EditorState widgets{{"曲0", "", "", ""}, docs[0]->body, std::nullopt, docs[0]->clean_snapshot, std::nullopt};
    const int changes = size >= (std::size_t(1) << 20) ? 50 : 500;
    const auto t0 = Clock::now();
    for (int i = 0; i < changes; ++i) {
      widgets.body += '1';  // a keystroke
      keeper.keep_copy(docs, 0, widgets);
    }
    const double keep = micros(Clock::now() - t0) / changes;
    const auto t1 = Clock::now();
    keeper.write_copy();
    const double write = micros(Clock::now() - t1) / 1000.0;
    std::printf("%-10zu %18.1f %18.2f\n", size, keep, write);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
