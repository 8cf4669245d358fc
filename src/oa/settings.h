// The OA server settings fixed at build time.
//
// Defined in a one-file library of its own, so that an executable chooses its server when it is
// linked: dulm_oa_settings carries the build's cache values, dulm_oa_settings_testenv the
// stand-in server of the test build (https://127.0.0.1:<test port> and the generated test CA).

#ifndef DULM_OA_SETTINGS_H_
#define DULM_OA_SETTINGS_H_

#include <string_view>

namespace dulm::oa {

// The OA server's origin: "https://" and a host, optional port, no path, no trailing slash.
std::string_view BaseUrl();

// The CA bundle that server certificates are verified against; empty: the system's store.
std::string_view CaFile();

}  // namespace dulm::oa

#endif  // DULM_OA_SETTINGS_H_
