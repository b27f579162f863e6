// Interrupt, termination and quit stop the running stage; a hang-up is
// logged and ignored; an interrupting signal between stages ends the run
// with code 8.
#pragma once

namespace lumaport::run {

// Takes over SIGINT, SIGTERM, SIGQUIT and SIGHUP (in that order) and starts
// the signal task. Until it is called the four keep their default effect.
// Call once, from the main task.
void handleSignal();

// What the signal task does with one signal taken from its queue: a stop
// message for the running stage (given up, and the signal looked at afresh,
// once that stage has ended), or the failure clean-up with code 8.
void onSignal(int signo);

}  // namespace lumaport::run
