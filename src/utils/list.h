// Lists of texts.

#ifndef DULM_UTILS_LIST_H_
#define DULM_UTILS_LIST_H_

#include <string>
#include <vector>

namespace dulm::utils {

// Each distinct text of `in` once, in the order of its first appearance.
std::vector<std::string> UniqueArr(const std::vector<std::string>& in);

}  // namespace dulm::utils

#endif  // DULM_UTILS_LIST_H_
