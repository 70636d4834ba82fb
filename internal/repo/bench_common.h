// Helpers shared by the repo benchmark programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"

namespace tavik::repo::bench {

// The repository passphrase: TAVIK_BENCH_PASSWORD, default "bench".
inline std::string Pass() {
  const char* p = std::getenv("TAVIK_BENCH_PASSWORD");
  return p ? p : "bench";
}

// Prints the error; the exit status of a failed command.
inline int Fatal(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  return 1;
}

}  // namespace tavik::repo::bench
