// Command-line driver of the digester for side-by-side comparisons.
//
//   digest_driver --generate N > corpus.sql   writes N statements, one a line
//   digest_driver [--print] FILE              digests every line of FILE and
//                                             reports the throughput on stderr
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/digest/corpus.h"
#include "core/digest/digest.h"

using namespace zq::core::digest;  // NOLINT

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--generate") {
    size_t n = std::stoul(args[1]);
    zq::bench::digest::Rng r(42);
    for (size_t i = 0; i < n; i++) std::cout << zq::bench::digest::Statement(r) << "\n";
    return 0;
  }
  bool print = false;
  if (!args.empty() && args[0] == "--print") {
    print = true;
    args.erase(args.begin());
  }
  if (args.size() != 1) {
    std::cerr << "usage: digest_driver --generate N | digest_driver [--print] FILE\n";
    return 2;
  }
  std::ifstream f(args[0], std::ios::binary);
  if (!f) {
    std::cerr << "cannot open " << args[0] << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string data = ss.str();
  SetMaxDigestLength(2048);
  // Digest each line in place: the whole file is one buffer.
  auto t0 = std::chrono::steady_clock::now();
  DigestResult r;
  size_t stmts = 0, bytes = 0, out_bytes = 0;
  size_t pos = 0;
  std::string printed;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    Digest(std::span<char>(data.data() + pos, nl - pos), kMysql, r);
    stmts++;
    bytes += nl - pos;
    out_bytes += r.digest.size();
    if (print) {
      printed.append(r.digest);
      printed.push_back('\n');
    }
    pos = nl + 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (print) std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fprintf(stderr, "statements %zu bytes %zu seconds %.6f MB/s %.1f statements/s %.0f\n", stmts, bytes, secs,
               static_cast<double>(bytes) / secs / 1e6, static_cast<double>(stmts) / secs);
  return 0;
}
