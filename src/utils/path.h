// Path text as the walk gives it: absolute, '/'-separated, compared as bytes.
//
// Thread-safe: no state.

#ifndef DULM_UTILS_PATH_H_
#define DULM_UTILS_PATH_H_

#include <string>
#include <string_view>

namespace dulm::utils {

// `path` with each run of separators as one and without a trailing one ("//qq/" is "/qq"; "/"
// stays "/").
std::string CleanPath(std::string_view path);

// True when `path` is `top` or lies beneath it ("/" holds every absolute path). Both are taken
// as they are: clean them first where they may not be.
bool PathIsUnder(std::string_view path, std::string_view top);

}  // namespace dulm::utils

#endif  // DULM_UTILS_PATH_H_
