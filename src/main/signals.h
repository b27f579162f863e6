// Interrupt, termination and quit stop the running stage; a hang-up is
// logged and ignored; an interrupting signal between stages ends the run
// with code 8.
#pragma once

namespace lumaport::run {

// Takes over SIGINT, SIGTERM, SIGQUIT and SIGHUP (in that order) and starts
// the signal task. Until it is called the four keep their default effect.
// Call once, from the main task.
void handleSignal();

// A console reader that goes away (a dropped SSH session under `| tee`,
// `| head`) must not end the run: SIGPIPE is ignored for the whole process,
// and a failed write shows up as EPIPE where it is made. Commands the run
// starts get the default disposition back. Call first thing in the entry.
void ignoreBrokenPipe();

// What the signal task does with one signal taken from its queue: a stop
// message for the running stage (given up, and the signal looked at afresh,
// once that stage has ended), or the failure clean-up with code 8.
void onSignal(int signo);

}  // namespace lumaport::run
