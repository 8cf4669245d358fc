#include "oa/settings.h"

#ifndef DULM_OA_BASE_URL
#error "DULM_OA_BASE_URL must be defined by the build"
#endif
#ifndef DULM_OA_CA_FILE
#error "DULM_OA_CA_FILE must be defined by the build"
#endif

namespace dulm::oa {

std::string_view BaseUrl() { return DULM_OA_BASE_URL; }
std::string_view CaFile() { return DULM_OA_CA_FILE; }

}  // namespace dulm::oa
