#include "agents/zq-mysql-metrics/options.h"

namespace zq::agents::zq_mysql_metrics {

const std::string& BuildVersion() {
  // Written by the build when it is configured.
  static const std::string text =
#include "build_version.inc"
      ;
  return text;
}

}  // namespace zq::agents::zq_mysql_metrics
