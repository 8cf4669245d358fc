/*
 * Creates a uniquely named directory under the system's temporary path and removes the whole tree
 * on destruction.
 */
#include "platform/testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "gtest/gtest.h"

namespace dulm::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      std::filesystem::temp_directory_path().string() + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Passing ec makes a failed removal an ignored error code instead of an exception leaving the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace dulm::testing
