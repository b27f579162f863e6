/*
 * Tests of Channel's hand-off rules. With capacity 0, a value passes only when a sender and a
 * receiver meet; with capacity 1, one value waits without a receiver. The try, timed and predicate
 * variants are checked against both, including sendUntil taking its value back when it gives up.
 * Every thread a test starts is joined before the test ends.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using lumaport::Channel;
using namespace std::chrono_literals;

namespace {

// Retries `attempt` until it succeeds or five seconds have passed.
template <class F>
bool eventually(F attempt) {
    // An attempt always runs before the deadline is checked, so the loop gives up only after a
    // failed attempt made more than five seconds in.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!attempt()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
    Channel<int> ch(0);
    std::atomic<bool> delivered{false};
    std::thread sender([&] {
        ch.send(7);
        delivered = true;
    });
    // The pause gives the sender time to reach send; had send returned without a receiver,
    // delivered would already be true here.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(delivered.load());
    EXPECT_EQ(ch.recv(), 7);
    sender.join();
    EXPECT_TRUE(delivered.load());
}

TEST(Channel, UnbufferedTrySendNeedsAWaitingReceiver) {
    Channel<int> ch(0);
    // No thread waits on the other side, so both try calls find no partner and return at once.
    EXPECT_FALSE(ch.trySend(1));
    EXPECT_FALSE(ch.tryRecv().has_value());

    std::thread receiver([&] { EXPECT_EQ(ch.recvFor(5s), 2); });
    // trySend succeeds only once the receiver thread is blocked in recvFor, so it is retried until
    // that thread gets there.
    EXPECT_TRUE(eventually([&] { return ch.trySend(2); }));
    receiver.join();
}

TEST(Channel, TryRecvTakesTheValueOfABlockedSender) {
    Channel<std::string> ch(0);
    std::thread sender([&] { EXPECT_TRUE(ch.sendFor("stop", 5s)); });
    std::optional<std::string> got;
    // The assignment keeps what tryRecv took from the sender blocked in sendFor; the later empty
    // tryRecv shows the value was handed over once.
    EXPECT_TRUE(eventually([&] { return (got = ch.tryRecv()).has_value(); }));
    sender.join();
    EXPECT_EQ(got, "stop");
    EXPECT_FALSE(ch.tryRecv().has_value());
}

TEST(Channel, CapacityOneHoldsOneValueWithoutAReceiver) {
    Channel<int> ch(1);
    ch.send(1);
    // The one slot is full, so trySend fails at once and sendFor gives up after 20 ms.
    EXPECT_FALSE(ch.trySend(2));
    EXPECT_FALSE(ch.sendFor(3, 20ms));
    EXPECT_EQ(ch.tryRecv(), 1);
    EXPECT_FALSE(ch.tryRecv().has_value());
    EXPECT_TRUE(ch.trySend(4));
    EXPECT_EQ(ch.recvFor(0ms), 4);
}

TEST(Channel, SendUntilWithdrawsTheValueWhenGivingUp) {
    Channel<int> ch(0);
    std::atomic<bool> giveUp{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(30ms);
        giveUp = true;
    });
    // The 5 ms is how often the predicate is checked; about 30 ms in, it turns true and sendUntil
    // returns false, and the lines below find no 5 left in the channel.
    EXPECT_FALSE(ch.sendUntil(
        5, [&] { return giveUp.load(); }, 5ms));
    stopper.join();
    EXPECT_FALSE(ch.tryRecv().has_value());
    EXPECT_FALSE(ch.sendFor(6, 20ms));
    EXPECT_FALSE(ch.recvFor(20ms).has_value());
}

TEST(Channel, GiveUpMayUseTheChannelItself) {
    // The predicate runs without the channel's lock: here it is the receiver.
    Channel<int> ch(0);
    std::optional<int> got;
    // The predicate takes the value itself with tryRecv and never gives up, so sendUntil returns
    // true once that hand-off happens.
    EXPECT_TRUE(ch.sendUntil(
        9,
        [&] {
            got = ch.tryRecv();
            return false;
        },
        1ms));
    EXPECT_EQ(got, 9);
}

TEST(Channel, ValuesArriveInOrderAcrossThreads) {
    Channel<int> ch(0);
    constexpr int kValues = 200;
    std::thread sender([&] {
        for (int i = 0; i < kValues; ++i) {
            ch.send(i);
        }
    });
    for (int i = 0; i < kValues; ++i) {
        ASSERT_EQ(ch.recvFor(5s), i);
    }
    sender.join();
}
