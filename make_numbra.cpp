// Entry program; the command line arrives with the cli module.
#include <cstdio>

int main() {
  std::puts("make_numbra 1.5.0");
  return 0;
}
