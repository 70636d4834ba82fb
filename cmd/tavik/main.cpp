#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/tavik/cli.h"

int main(int argc, char** argv) {
  // A peer that hangs up while a socket write is under way must cost that one
  // connection an error (EPIPE), not the whole agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = tavik::cmd::run(args, std::cout, std::cerr, tavik::cmd::ProductionDeps());
  // A backup still running in its own task ends with the process: leave
  // without the static destructors, which it could otherwise race.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
