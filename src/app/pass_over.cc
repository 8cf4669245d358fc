#include "app/pass_over.h"

#include <algorithm>

namespace dulm::app {

void PassOver::Add(std::string_view path) {
  if (path.empty() || path.front() != '/') return;
  std::string clean;
  clean.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean.push_back(c);
  }
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/") return;
  if (std::find(paths_.begin(), paths_.end(), clean) != paths_.end()) return;
  paths_.push_back(clean);

  const size_t slash = clean.rfind('/');
  std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  std::string name = clean.substr(slash + 1);
  for (Dir& d : dirs_) {
    if (d.path == parent) {
      d.names.push_back(std::move(name));
      return;
    }
  }
  dirs_.push_back(Dir{std::move(parent), {std::move(name)}});
}

const std::vector<std::string>* PassOver::NamesIn(std::string_view dir) const {
  if (dir.empty()) dir = "/";
  for (const Dir& d : dirs_) {
    if (d.path.size() == dir.size() && d.path == dir) return &d.names;
  }
  return nullptr;
}

}  // namespace dulm::app
