// Filling a marker element into paths, as the start-up does with the run
// directory in the aggregator addresses:
//
//   ReplacePathPart("{RUNDIR}/zq-aggregator/ipc.gob", "{RUNDIR}", "/var/run/kavrimot")
//     -> "/var/run/kavrimot/zq-aggregator/ipc.gob"
//   ReplacePathPart("127.0.0.1:8034", "{RUNDIR}", dir) -> unchanged
//
// Pure, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::agents::common {

// Lexical clean-up of a slash-separated path: repeated "/" collapse, "."
// elements go, ".." elements cancel the element before them (at the root
// they vanish, in a relative path with nothing before they stay), and no
// trailing "/" except for the root itself. "" gives ".".
std::string CleanPath(std::string_view path);

// Paths without the part (or with an empty part) come back unchanged.
// Otherwise the text before the part's first occurrence, the replacement and
// the text after it are joined with "/" (empty pieces left out) and the
// result cleaned; all three empty gives "".
std::string ReplacePathPart(std::string_view path, std::string_view part, std::string_view replacement);

// ReplacePathPart on every entry, in order; an absent list stays absent.
std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             std::string_view part, std::string_view replacement);

}  // namespace zq::agents::common
