// Waiting for the restarted target, preparing it, and reconfiguring it.
#pragma once

namespace lumaport::procedures {

void waitRemoteMachine();  // else ends the run with code 4
void initRemoteServer();   // else ends the run with code 5
void afterSync();          // else ends the run with code 7

}  // namespace lumaport::procedures
