// The rsync passes that copy the source tree to the target's daemon.
//
// Everything here runs in the transfer task, except the disk-activity
// sampling (startDiskStat, diskStat), which the wait for the target runs on
// the main task before the transfer starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "process/command.h"

namespace lumaport::transfer {

// How much of each output stream of an rsync pass is kept: with -v rsync
// prints a line per file, millions on a big server.
inline constexpr std::size_t kOutputTailBytes = 64 * 1024;
// A pass that loses its connection to the daemon is run this many more times.
inline constexpr int kConnectionRetries = 3;
// The exit code a runner gives for an rsync that a stop request ended.
inline constexpr int kStoppedCode = 99;
// The exit code a runner gives for an rsync that could not be started.
inline constexpr int kNotRunCode = 999;
// The transfer's result when a pre-script that did not succeed ended it
// (Client.Rsync.Scripts.StopOnFailure): a stop, resumable.
inline constexpr const char* kPreScriptStop = "pre-script failed";

// None when every pass succeeded; "rsync stopped" after a stop request;
// "exception raised from `rsync`" on a failed pass. Runs the hook scripts and
// removes pwd.txt whatever the outcome.
Status syncFile();
// One pass: {the pass counts as successful, error}. Connection failures
// (exit codes 10, 30, 35) are retried after a pause before they count.
Result<bool> execRsync(const std::vector<std::string>& args);
// execRsync in two steps: running the pass, with its retries, and reading
// what its exit code means.
process::ExecResult runWithRetries(const std::vector<std::string>& args);
Result<bool> passOutcome(const process::ExecResult& r);
// The default of `executeRsync` (transfer/state.h): runs the program in its
// own process group, keeps a bounded tail of its output and serves stop
// requests on gStopRsyncChannel (exit code 99).
process::ExecResult executeRsyncDefault(const std::string& command, const std::vector<std::string>& args);
// Takes standard output in the chunks it arrives in, in the waiter task; after
// a stop it may still be called once this has returned.
using OutputSink = std::function<void(std::string_view)>;
// executeRsyncDefault that also hands all of standard output to `onOut`.
process::ExecResult executeRsyncStreaming(const std::string& command, const std::vector<std::string>& args,
                                          OutputSink onOut);
// The runner answers each stop request on gStopRsyncChannel with the kill's
// error; an Error with an empty text means the kill succeeded.
inline Status stopAnswer(const Error& answer) { return answer.text.empty() ? Status{} : Status{answer}; }
// The pid of the rsync that the default runner is waiting for (the leader of
// its own process group), 0 when none runs. Only for reading /proc: the
// process may be reaped the moment after.
pid_t runningRsync();
// SIGKILL to the process group of that rsync, while it is not yet reaped;
// the runner then logs the end as the compression measurement's own. False
// when none runs.
bool endRunningRsync();
// The arguments of one pass, built from the current settings.
std::vector<std::string> rsyncArgs();
// The real path of the folder `dir` when a link leads there, else nullopt:
// rsync walks the tree without following links and meets the folder there.
std::optional<std::string> realFolderWhenOther(const std::string& dir);
// Number of passes, 1 to 10.
int calCounts();
// Takes the reference reading that the first disk-activity sample is measured
// against (when the wait for the target begins).
void startDiskStat();
// MiB written since the previous reading, divided by 50.
double diskStat();
// 0 when nothing ran or the script ended with 0, the script's exit code when
// it failed, -1 when the script file does not exist.
int preHookScript();
int postHookScript();
// Removes pwd.txt from the working directory; callable from any task.
void removeTempFiles();

// The tree that is copied: "/" in the program; tests point it at a fixture.
void setSourceRoot(std::string root);
// The run resumes a stopped transfer (the change journal cannot vouch for
// what changed before it).
void markResumedTransfer();
// The pause before a connection failure is retried (tests shorten it).
void setRetryPause(std::chrono::milliseconds pause);

}  // namespace lumaport::transfer
