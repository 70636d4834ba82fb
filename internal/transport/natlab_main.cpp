// The NAT laboratory as a command (tools/natlab.sh builds and runs it): every pair of
// router kinds, then one cell through a js-libp2p relay; prints the matrix.
//
//   transport_natlab DIR [--short] [--cell A B] [--js-cell A B] [--no-js] [--transports tcp|quic|both]
//     A, B: full-cone, address-restricted, port-restricted, symmetric, upnp
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "transport/natlab.h"

using namespace tavik::transport::natlab;

namespace {

// Matches the exact lower-case spelling from the usage text. Any other word gives nullopt, which
// main turns into exit code 2.
std::optional<Nat> natOf(std::string_view s) {
  if (s == "full-cone") return Nat::kFullCone;
  if (s == "address-restricted") return Nat::kAddressRestricted;
  if (s == "port-restricted") return Nat::kPortRestricted;
  if (s == "symmetric") return Nat::kSymmetric;
  if (s == "upnp") return Nat::kUPnP;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: transport_natlab DIR [--short] [--cell A B] [--js-cell A B] [--no-js] "
                 "[--transports tcp|quic|both]\n");
    return 2;
  }
  std::vector<Cell> cells;
  std::string transports = "tcp";
  // The js-libp2p relay needs its npm packages (npm ci in the folder).
  const std::string interop = TAVIK_NATLAB_INTEROP;
  // True only with a non-empty folder compiled in and the relay package installed there. The flag
  // later decides whether a js cell is accepted or added by default and whether the lab gets the
  // folder.
  bool js = !interop.empty() && std::filesystem::exists(interop + "/node_modules/@libp2p/circuit-relay-v2");
  if (!js) std::fprintf(stderr, "no js-libp2p relay cell: run `npm ci` in %s\n", interop.c_str());
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--short") {
      // Replaces the list, so cells named before --short are dropped while those named after it
      // are appended. A later --js-cell is refused, since js is now off.
      cells = {{Nat::kPortRestricted, Nat::kPortRestricted}, {Nat::kSymmetric, Nat::kSymmetric}};
      js = false;
    } else if (a == "--no-js") {
      js = false;
    } else if (a == "--transports" && i + 1 < argc) {
      // Takes the value along with the flag. A flag without its value fails the condition above
      // and ends up as an unknown argument.
      transports = argv[++i];
      if (transports != "tcp" && transports != "quic" && transports != "both") {
        std::fprintf(stderr, "--transports: tcp, quic or both\n");
        return 2;
      }
    } else if ((a == "--cell" || a == "--js-cell") && i + 2 < argc) {
      auto x = natOf(argv[i + 1]), y = natOf(argv[i + 2]);
      if (!x || !y) {
        std::fprintf(stderr, "unknown router kind\n");
        return 2;
      }
      if (a == "--js-cell" && !js) {
        std::fprintf(stderr, "--js-cell needs the js-libp2p relay\n");
        return 2;
      }
      // The third member is the cell's jsRelay flag; the transports are filled in once all
      // arguments are read.
      cells.push_back({*x, *y, a == "--js-cell"});
      i += 2;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (cells.empty()) {
    for (size_t i = 0; i < std::size(kAllNats); ++i) {
      // Starting at j = i takes each unordered pair once, a kind with itself included: three kinds
      // would give 3 + 2 + 1 = 6 cells.
      for (size_t j = i; j < std::size(kAllNats); ++j) cells.push_back({kAllNats[i], kAllNats[j]});
    }
    if (js) cells.push_back({Nat::kPortRestricted, Nat::kPortRestricted, true});
  }
  // Comes after the argument checks, so a wrong argument still exits with 2 on a machine that
  // can't run the lab, while the skip itself counts as success.
  if (auto why = Lab::Unavailable()) {
    std::printf("NAT laboratory skipped: %s\n", why->c_str());
    return 0;
  }
  Lab lab({TAVIK_NATLAB_PEER, TAVIK_NATLAB_RELAY, TAVIK_NATLAB_COORDINATOR, js ? TAVIK_NATLAB_INTEROP : ""},
          argv[1]);
  if (auto st = lab.Setup(); !st) {
    std::fprintf(stderr, "setup: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::vector<CellResult> results;
  int failures = 0;
  // Done after parsing, so --transports holds for every cell wherever it stood on the command
  // line.
  for (auto& c : cells) c.transports = transports;
  for (const auto& c : cells) {
    auto r = lab.Run(c);
    if (!r) {
      std::fprintf(stderr, "%s x %s: %s\n", std::string(NatName(c.a)).c_str(),
                   std::string(NatName(c.b)).c_str(), r.error().Message().c_str());
      // Only a cell that could not be run counts as a failure, and the rest still run. A "relay
      // only" result is a valid measurement and leaves the exit code at 0.
      ++failures;
      continue;
    }
    std::fprintf(stderr, "%s x %s%s: %s in %.1f s, relay %llu bytes\n", std::string(NatName(c.a)).c_str(),
                 std::string(NatName(c.b)).c_str(), c.jsRelay ? " (js relay)" : "",
                 r->direct ? "direct" : "relay only", r->seconds,
                 static_cast<unsigned long long>(r->relayBytes));
    results.push_back(*r);
  }
  std::printf("%s", Matrix(results).c_str());
  return failures == 0 ? 0 : 1;
}
