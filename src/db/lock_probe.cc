// Test helper: opens the store in argv[1] as a second process would and prints the outcome
// ("opened" or the error's text) on standard output.

#include <cstdio>
#include <string>

#include "db/store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  absl::StatusOr<std::shared_ptr<dulm::db::Store>> store = dulm::db::Store::Open(argv[1]);
  std::string text = store.ok() ? "opened" : std::string(store.status().message());
  std::fputs(text.c_str(), stdout);
  return 0;
}
