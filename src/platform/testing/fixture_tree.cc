#include "platform/testing/fixture_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"

namespace dulm::testing {

void FixtureTree::AddOne(const std::string& item) {
  size_t arrow = item.find(" -> ");
  std::string rel = arrow == std::string::npos ? item : item.substr(0, arrow);
  std::filesystem::path p = std::filesystem::path(root()) / rel;
  std::filesystem::create_directories(rel.back() == '/' ? p : p.parent_path());
  if (arrow != std::string::npos) {
    EXPECT_EQ(::symlink(item.substr(arrow + 4).c_str(), p.c_str()), 0) << item;
  } else if (rel.back() != '/') {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << item;
    ::close(fd);
  }
}

}  // namespace dulm::testing
