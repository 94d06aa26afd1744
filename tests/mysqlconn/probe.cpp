// Builds the connection record of a socket candidate with the custom DSN
// attributes given as the one argument, as the first connection attempt
// does, and prints "valid" when the attributes were accepted:
//
//   zq_dsn_probe 'a=1|b=2'        prints valid, exit status 0
//   zq_dsn_probe ' a=1'           the fatal line, exit status 2
#include <cstdio>

#include "agents/zq-mysql-metrics/connection.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq_dsn_probe ATTRIBUTES\n");
    return 64;
  }
  zq::agents::zq_mysql_metrics::buildDSN({{"unix", ""}}, argv[1]);
  std::printf("valid\n");
  return 0;
}
