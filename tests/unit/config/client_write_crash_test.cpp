#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "config/files.h"

namespace fs = std::filesystem;
using lumaport::config::Tree;

namespace {

// Big enough that a write takes a while, so that kills land inside it.
Tree state(const std::string& stage, int fill) {
    Tree t = Tree::parse(R"({"Client": {"Rsync": {"Password": "pw"}}, "Migrate": {}})");
    t["Migrate"]["Stage"] = stage;
    t["Migrate"]["Progress"] = 42.0;
    for (int i = 0; i < fill; ++i) {
        t["Padding"].push_back(std::string(200, static_cast<char>('a' + i % 26)));
    }
    return t;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The process may be killed at any moment, also in the middle of writing the
// state back: the file on disk must then still be one whole state, the old
// or the new, and never readable by others.
TEST(ClientConfigWriteLive, SurvivesSigkillAtAnyMoment) {
    char pattern[] = "/tmp/lumaport-crash-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path file = dir / "client.json";
    const Tree first = state("stage1", 500);
    const Tree second = state("stage2", 700);
    { std::ofstream(file) << R"({"Migrate": {"Stage": "stage1"}})"; }
    ::chmod(file.c_str(), 0644);
    const Tree original = lumaport::config::decode(readAll(file)).value;

    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> delayUs(0, 12000);
    constexpr int kKills = 120;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(dir.c_str()) != 0) {
                ::_exit(3);
            }
            for (;;) {
                lumaport::config::writeClientConfig(first);
                lumaport::config::writeClientConfig(second);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << status;

        SCOPED_TRACE("kill " + std::to_string(kill));
        const auto read = lumaport::config::decode(readAll(file));
        ASSERT_TRUE(read.ok()) << read.err->text;
        EXPECT_TRUE(read.value == first || read.value == second || read.value == original);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if (read.value != original) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // Whatever half-written copy a kill leaves behind holds the
        // password too: it must be as private as the file itself.
        if (::stat((dir / ".client.json.tmp").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0077, 0u);
        }
    }
    fs::remove_all(dir);
}
