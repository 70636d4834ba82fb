// tavik-relay: the relay server program (see relay.h).
#include <csignal>
#include <iostream>

#include "cmd/tavik-relay/relay.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return tavik::relay::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cout,
                            std::cerr);
}
