// A fixture tree: a temp directory filled from a list of paths, that a test walks as "/".

#ifndef DULM_PLATFORM_TESTING_FIXTURE_TREE_H_
#define DULM_PLATFORM_TESTING_FIXTURE_TREE_H_

#include <initializer_list>
#include <string>

#include "platform/testing/temp_dir.h"

namespace dulm::testing {

// A fresh directory, removed with its content at the end.
class FixtureTree {
 public:
  FixtureTree() = default;
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  // Each item is a path relative to the root: "a/b/" a directory, "a/b" a file (parents are
  // made as needed), "a/l -> target" a symbolic link. A test failure when one cannot be made.
  void Add(std::initializer_list<std::string> items) {
    for (const std::string& item : items) AddOne(item);
  }
  void AddOne(const std::string& item);

 private:
  TempDir dir_{"dulm-walk"};
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_FIXTURE_TREE_H_
