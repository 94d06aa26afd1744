// Top-N sizes: a set of named sizes (of tables, schemas, indexes) reduced to
// the n largest plus one summed entry "other", so that size metrics stay
// bounded however many objects a server holds.
//
//   auto top = metricagent::GetTopFloat(sizes, nullptr, 50);
//   auto tables = metricagent::GetArrayTopFloat(columns, telemetry::ScrubMetricNameComponent, limit);
//
// Ranking: the larger size first, on a tie the smaller name (byte order), so
// results do not depend on the order of the entries. Sizes of 0 or less are
// ignored altogether. A negative n counts as 0. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zq::agents::metricagent {

// The sizes of one object, one element per size column; every vector of one
// call has the same length.
using SizesFloat = std::vector<double>;
using Renamer = std::function<std::string(const std::string&)>;

inline constexpr const char* kOtherBucket = "other";

// The n entries of positive size and non-empty name that rank first, each
// under its own name, and "other" with the sum of every other positive size.
// With `rename`, sizes are first summed under the names it gives. An object
// itself named "other" that is kept is summed into the one "other" entry.
std::map<std::string, double> GetTopFloat(const std::map<std::string, double>& sizes, const Renamer& rename,
                                          int64_t n);

// Every object that ranks among the n first in any one component, with all
// its components, and "other" with the positive elements of all the rest
// (an object named "other" always ends there). With `rename`, vectors are
// first summed (positive elements) under the names it gives. A vector of
// another length than the first is an internal failure.
std::map<std::string, SizesFloat> GetArrayTopFloat(const std::map<std::string, SizesFloat>& sizes,
                                                   const Renamer& rename, int64_t n);

}  // namespace zq::agents::metricagent
