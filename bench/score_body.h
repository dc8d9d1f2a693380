#pragma once
// The score text the preview benchmarks type into a window: four measures a line with
// sharps, octaves, underlines, dots, dashes, a chord and lyrics.
#include <string>

namespace bench {

inline std::string body_of(int measures) {
  const char* bars[] = {"[C] 1_ 2_ 3 5 6", "5. 3_ 2-", "1' 7 6 #5", "6 5 3_ 2_ 1",
                        "(5 6) 1 2", "3 2 1 2", "^3 5 6 1'", "2' 1' 6-"};
  std::string body = "# 基准谱\n";
  for (int m = 0; m < measures; m += 4) {
    std::string line;
    for (int k = 0; k < 4 && m + k < measures; ++k) line += std::string(bars[(m + k) % 8]) + " | ";
    body += line + "\n一 闪 一 闪 亮 晶 晶 满 天 都 是 小 星 星\n";
  }
  return body;
}

}  // namespace bench
