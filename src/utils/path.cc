/*
 * Tidies and compares paths purely as text, without touching the file system.
 */
#include "utils/path.h"

namespace dulm::utils {

std::string CleanPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool PathIsUnder(std::string_view path, std::string_view top) {
  if (top == "/") return !path.empty() && path.front() == '/';
  // The next byte must be a separator: "/home/agentx" starts with "/home/agent" but is not under
  // it.
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace dulm::utils
