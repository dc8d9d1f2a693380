// A stand-in for the keyvane engine in tests: speaks reply contract version 1.
// Usage: keyvane_stub <input.wav> --json <out.json>
// KEYVANE_STUB_MODE picks the behaviour: "reply" (copy KEYVANE_STUB_REPLY to the reply path),
// "fail" (error text, exit 3), "hang" (never ends), "grandchild" (a detached grandchild keeps
// the pipes open while the stub itself replies and exits), "chatty" (much output, then reply).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--json") {
    std::cerr << "usage: keyvane_stub <wav> --json <out>\n";
    return 2;
  }
  if (!std::ifstream(argv[1])) {
    std::cerr << "no input wav\n";
    return 4;
  }
  const char* mode_env = std::getenv("KEYVANE_STUB_MODE");
  const std::string mode = mode_env ? mode_env : "reply";
  if (const char* log = std::getenv("KEYVANE_STUB_ARGS")) {
    std::ofstream out(log);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  if (mode == "fail") {
    std::cerr << std::string(500, 'x') << "模型崩了";
    return 3;
  }
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "grandchild") {
    if (fork() == 0) {
      setsid();  // leaves the stub's process group; still holds stdout and stderr
      sleep(30);
      _exit(0);
    }
  }
  if (mode == "chatty") {
    std::string line(1000, 'o');
    for (int i = 0; i < 2000; ++i) {
      std::cout << line << "\n";
      std::cerr << line << "\n";
    }
  }
  const char* reply = std::getenv("KEYVANE_STUB_REPLY");
  std::ifstream in(reply ? reply : "");
  std::stringstream body;
  body << in.rdbuf();
  std::ofstream(argv[3]) << body.str();
  return 0;
}
