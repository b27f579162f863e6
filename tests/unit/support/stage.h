// The stage and workflow tests: the console and the log captured, the
// stage calls and the client tree reset around each test, and the failure
// clean-up replaced by a thrown exit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "capture.h"
#include "config/state.h"
#include "config/tree.h"
#include "exit.h"
#include "main/state.h"
#include "procedures/remote.h"

namespace lumaport::testsupport {

class StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        procedures::resetStageCalls();
        auto& calls = procedures::stageCalls();
        calls.cycle = std::chrono::milliseconds(20);
        calls.maxWait = std::chrono::milliseconds(2000);
        calls.startDiskStat = [] {};
        calls.recordDiskStat = [] {};
        calls.failedClean = [](int code) { throw Exited{code}; };
        run::resetRunStateForTests();
        config::gClientConfig.replace(config::Tree::parse(R"({"Client": {"Rsync": {"Password": "pw"}}})"));
    }
    void TearDown() override { procedures::resetStageCalls(); }

    template <class F>
    int exitCodeOf(F&& stage) {
        return testsupport::exitCodeOf(std::forward<F>(stage));
    }

    ConsoleCapture console_;
    LogCapture log_;
};

// Sends `message` on `channel` from another thread as soon as `ready` holds;
// gives up after two seconds.
inline std::thread sendWhen(Channel<Error>& channel, std::string message, std::function<bool()> ready) {
    return std::thread([&channel, message = std::move(message), ready = std::move(ready)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        channel.sendFor(Error{message}, std::chrono::seconds(2));
    });
}

}  // namespace lumaport::testsupport
