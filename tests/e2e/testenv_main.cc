// The test build's agents: dulm's own start-up and command line, with the build's settings
// except those the test world needs as their defaults (a configuration file in the fixture
// root still overrides them): the stand-in OA server and its CA, and per variant the days of
// quarantine, the period of the scheduled checks and the watch's pacing, given by the target's
// compile definitions.

#include "config/init.h"
#include "config/settings.h"
#include "service/agent_main.h"
#include "workpool/workpool.h"

int main(int argc, char** argv) {
  dulm::config::PrepareProcess();
  dulm::config::LowerSessionPriority();
  dulm::workpool::InitDefaultPool();
  dulm::config::Init();
  dulm::config::Settings defaults = dulm::config::BuildDefaults();
  defaults.oa_url = DULM_TESTENV_OA_URL;
  defaults.oa_ca_file = DULM_TESTENV_CA_FILE;
  defaults.quarantine_days = DULM_TESTENV_QUARANTINE_DAYS;
  defaults.check_period = absl::Seconds(DULM_TESTENV_CHECK_SECONDS);
  defaults.event_check_interval = absl::Seconds(DULM_TESTENV_WATCH_SECONDS);
  dulm::service::AgentMain(argc, argv, defaults);
}
