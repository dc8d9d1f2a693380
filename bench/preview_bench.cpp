// Figures for the live preview's parse, which runs on the GUI thread after every debounce:
// time per parse of an editor body of growing size, with a faulty line now and then.
#include <chrono>
#include <cstdio>
#include <string>

#include "numbra/app/app.h"

int main() {
  using clock = std::chrono::steady_clock;
  const std::string line = "[C] 1 2 3 4 | (5 6) [1'] 7_ 1_ | {1 2 3} 5- | 0 ^3 2. 1_ |\n";
  const std::string lyric = "一 闪 一 闪 亮 晶 晶 满 天 都 是 小 星 星 啊\n";
  for (int lines : {10, 100, 1000, 5000}) {
    std::string body = "速度: 96\n";
    for (int i = 0; i < lines; ++i) {
      body += (i % 25 == 24) ? "1 2 x 3\n" : line;
      if (i % 2 == 0) body += lyric;
    }
    const int runs = lines >= 1000 ? 5 : 50;
    numbra::app::PreviewService service;
    int measures = 0;
    const auto t0 = clock::now();
    for (int r = 0; r < runs; ++r) measures = service.parse(body).measure_count;
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count() / runs;
    std::printf("preview parse: %5d score lines, %6zu bytes, %6d measures: %8.3f ms\n", lines, body.size(),
                measures, ms);
  }
  return 0;
}
