/*
 * Removes repeated texts in a single pass.
 */
#include "utils/list.h"

#include <string_view>
#include <unordered_set>

namespace dulm::utils {

std::vector<std::string> UniqueArr(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // Views into `in`, not copies, so `in` must stay unchanged meanwhile.
  std::unordered_set<std::string_view> seen;
  for (const std::string& s : in) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace dulm::utils
