/*
 * Checks two things about failedClean. Codes 1 and 2 only release the lock and write nothing to
 * client.json. Two concurrent calls run one after the other, because a second caller waits until
 * the first has reached the process end.
 */
#include "procedures/cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/files.h"
#include "config/state.h"
#include "support/cleanup.h"
#include "support/files.h"

namespace lumaport::procedures {
namespace {

using testsupport::CleanupTest;
using testsupport::Exited;
using testsupport::readText;
using Lines = std::vector<std::string>;

TEST_F(CleanupTest, StartupAndPreflightFailuresOnlyReleaseTheLock) {
    for (int code : {1, 2}) {
        SCOPED_TRACE(code);
        startRun();
        // A non-empty Migrate record in memory makes any write visible: client.json must still
        // read "{}".
        config::gClientConfig.replace(config::decode(R"({"Migrate": {"State": "x"}})").value);
        EXPECT_EQ(exitCodeOf([&] { failedClean(code); }), code);
        EXPECT_EQ(readText(path("client.json")), "{}");
        expectLeftClean();
        EXPECT_EQ(consoleLines(), Lines{"Exit."});
    }
}

TEST_F(CleanupTest, ASecondCallerWaitsForTheFirstClean) {
    std::atomic<int> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The first caller to reach the exit hook blocks there until released. Every caller then
    // throws Exited, so its thread can return.
    setExitHookForTest([&](int code) {
        if (entered++ == 0) {
            released.wait();
        }
        throw Exited{code};
    });
    auto clean = [](int code) {
        try {
            failedClean(code);
        } catch (const Exited&) {
        }
    };
    std::thread first(clean, 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to ten seconds for the first thread to reach the hook before starting the second.
    while (entered == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        clean(1);
        secondDone = true;
    });
    // After 200 ms, the second caller must still be held back before the hook: one entry only, and
    // not done.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(entered.load(), 1);
    EXPECT_FALSE(secondDone.load());
    release.set_value();
    first.join();
    second.join();
    // Once the first clean-up is let through, the second one reaches the hook too.
    EXPECT_EQ(entered.load(), 2);
}

}  // namespace
}  // namespace lumaport::procedures
