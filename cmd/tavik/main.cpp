#include <iostream>

#include "cmd/tavik/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavik::cmd::Run(args, std::cout, std::cerr, tavik::cmd::ProductionDeps());
}
