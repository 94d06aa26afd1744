// Ids as the comma-separated list of a statement's "IN (...)":
//
//   joinIds(std::vector<uint64_t>{3, 1, 2});   // "3,1,2"; "" for none
#pragma once

#include <cstdint>
#include <string>

namespace zq::agents::zq_mysql_metrics {

template <class Ids>
std::string joinIds(const Ids& ids) {
  std::string out;
  for (uint64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

}  // namespace zq::agents::zq_mysql_metrics
