#pragma once

namespace lumaport::run {

// Takes over SIGINT, SIGTERM, SIGQUIT and SIGHUP and starts the signal task.
void handleSignal();

}  // namespace lumaport::run
