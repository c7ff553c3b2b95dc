// The links of one saved page through the C interface's C++ layer: one
// extractor, reused for every page of this thread, and a vector of links.
//   first_links PAGE URL
#include <quenlaris/quenlaris.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: first_links PAGE URL\n";
    return 2;
  }
  try {
    quenlaris::Options options;
    options.normalize = true;
    quenlaris::Extractor extractor(options);
    for (const quenlaris::Link& link :
         extractor.ExtractFile(argv[1], argv[2])) {
      std::cout << link.url << " (line " << link.line << ", depth "
                << link.depth << ")\n";
    }
  } catch (const quenlaris::Error& e) {
    std::cerr << "first_links: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
