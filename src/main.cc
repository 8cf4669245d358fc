// Entry point of the dulm agent: package start-up, then the command line (service/agent_main.h)
// with the settings' defaults of this build.

#include "config/init.h"
#include "config/settings.h"
#include "service/agent_main.h"
#include "workpool/workpool.h"

int main(int argc, char** argv) {
  // Before anything opens a file: the standard descriptors, SIGPIPE, the descriptor limit.
  dulm::config::PrepareProcess();
  dulm::config::LowerSessionPriority();
  // Package start-up, in order: the default pool, then the context's scheduler and logger.
  dulm::workpool::InitDefaultPool();
  dulm::config::Init();
  dulm::service::AgentMain(argc, argv, dulm::config::BuildDefaults());
}
