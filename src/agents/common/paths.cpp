/*
 * Works on paths purely as text, without asking the file system. CleanPath scans its input once
 * from left to right and builds the result as it goes, taking an element back when a ".." follows.
 * ReplacePathPart joins its pieces and relies on CleanPath to collapse doubled slashes; the slice
 * form applies it entry by entry.
 */
#include "agents/common/paths.h"

namespace zq::agents::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // out[:dotdot] cannot be backtracked over: the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] was in range: a lone "." at the end went to the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the previous slash: with out "a/b", w falls from 2 to 1 and "a" remains.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising the floor keeps a second ".." from cancelling this one, so "../../a" survives.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string ReplacePathPart(std::string_view path, std::string_view part, std::string_view replacement) {
  if (part.empty()) return std::string(path);
  size_t at = path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  std::string_view pieces[] = {path.substr(0, at), replacement, path.substr(at + part.size())};
  std::string joined;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += p;
  }
  // CleanPath would turn the empty text into ".".
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(const std::optional<std::vector<std::string>>& paths,
                                                             std::string_view part, std::string_view replacement) {
  if (!paths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const std::string& p : *paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

}  // namespace zq::agents::common
