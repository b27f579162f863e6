// A scratch program directory for the transfer tests: the working directory
// (and gCurDir) while it lives, the log in it at debug level, and the
// console captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture.h"
#include "config/state.h"
#include "files.h"
#include "logging/log.h"
#include "main/state.h"
#include "transfer/state.h"
#include "transfer/transfer.h"

namespace lumaport::testsupport {

class Scratch {
public:
    Scratch() {
        run::resetRunStateForTests();
        gCurDir = dir_.path().string();
        logging::gLogLevel = 3;
        logging::openLog(dir_.file("log"));
    }
    ~Scratch() {
        logging::closeLog();
        run::resetRunStateForTests();
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }

    // Log entries as "LEVEL message"; continuation lines stay with their entry.
    std::vector<std::string> log() const { return logEntries(dir_.file("log")); }

    bool logged(const std::string& entry) const {
        for (const auto& e : log()) {
            if (e == entry) {
                return true;
            }
        }
        return false;
    }

    std::string console() const { return console_.raw(); }

private:
    TempDir dir_{TempDir::Enter::yes};
    ConsoleCapture console_;
};

// Sends a stop request as the transfer stage does and waits for the answer:
// nullopt when the request was not taken or not answered in time.
inline std::optional<Status> requestStop(std::chrono::seconds sendWait) {
    if (!gStopRsyncChannel.sendFor(Error{"kill rsync"}, sendWait)) {
        return std::nullopt;
    }
    const std::optional<Error> answer = gStopRsyncChannel.recvFor(std::chrono::seconds(10));
    if (!answer) {
        return std::nullopt;
    }
    return transfer::stopAnswer(*answer);
}

}  // namespace lumaport::testsupport
