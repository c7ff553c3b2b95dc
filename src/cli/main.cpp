// The quenlaris command.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quenlaris %s\n", QUENLARIS_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: quenlaris --version\n");
  return 2;
}
