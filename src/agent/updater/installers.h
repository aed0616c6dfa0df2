#pragma once
// The installers of the systems that have one, as the program hands them to AgentUpdater and to
// the rollback of the start-up health gate.

#include "agent/updater/orchestrator.h"
#include "agent/updater/state.h"

namespace velanto {

Installers system_installers();
RollbackSteps system_rollback_steps();

}  // namespace velanto
