#include <gtest/gtest.h>

#include <functional>

#include "base/fault.h"
#include "config/state.h"
#include "config/tree.h"
#include "inspect/system_facts.h"
#include "procedures/remote.h"
#include "process/command.h"
#include "process/state.h"
#include "support/scratch.h"
#include "support/worker_agent.h"
#include "transport/worker_api.h"

namespace lumaport::transport {
namespace {

using config::gClientConfig;
using config::gUserConfig;
using config::Tree;
using testsupport::Scratch;
using testsupport::WorkerAgent;

void useWorker(const std::string& address, Tree extra = Tree::object()) {
    Tree client = {{"Client", {{"Rsync", {{"RemoteIp", address}, {"Password", "p<w>&d"}}}}}};
    client.update(extra);
    gClientConfig.replace(client);
    gUserConfig.replace({{"InstanceId", "ins-abcd1234"}, {"Formart", "true"}});
}

class WorkerApiLive : public ::testing::Test {};

Status errorOf(const Result<Tree>& r) { return r.err; }

TEST_F(WorkerApiLive, SendsCompactSortedBodiesToTheRootPath) {
    Scratch scratch;
    WorkerAgent agent(scratch.dir());
    // The used space of this machine changes while the test runs.
    struct RestoreShell {
        process::RunShellFn saved = process::runShell;
        ~RestoreShell() { process::runShell = saved; }
    } restoreShell;
    process::runShell = [](const std::string& line) {
        return line.rfind("df ", 0) == 0 ? process::ExecResult{"1234\n", "", 0} : process::runShellDefault(line);
    };
    const std::string size = "1234";
    const std::string rootType = inspect::getRootFileSystemType();
    const std::string kernel = inspect::getKernelVersion();
    const std::string initTail = R"(,"FileSystemType":")" + rootType +
                                 R"(","Formart":"true","InstanceId":"ins-abcd1234","P2VType":"file",)"
                                 R"("Password":"p\u003cw\u003e\u0026d","Size":")" +
                                 size + R"("})";
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<Result<Tree>()> call;
        std::string body;
    };
    const Case cases[] = {
        {"prepare", [] {}, [] { return apiPrepare(); },
         R"({"Command":"prepare","DiskId":"0","InstanceId":"ins-abcd1234"})"},
        {"init_server without data disks", [] {},
         [] { return apiInitRemoteRsyncServer(30, procedures::sourceFacts()); },
         R"({"ClientVersion":"2","Command":"init_server","DataDisk":null)" + initTail},
        {"init_server with two data disks",
         [] {
             gUserConfig.set("DataDisks", Tree::parse(R"([{"Index":1,"MountPoint":"/no-such-mount-a","Size":10},
                                                        {"Index":2,"MountPoint":"/no-such-mount-b","Size":20.5}])"));
         },
         [] { return apiInitRemoteRsyncServer(30, procedures::sourceFacts()); },
         R"({"ClientVersion":"2","Command":"init_server","DataDisk":[)"
         R"({"FileSystemType":"ext3","Index":1,"MountPoint":"/no-such-mount-a","Size":10},)"
         R"({"FileSystemType":"ext3","Index":2,"MountPoint":"/no-such-mount-b","Size":20.5}])" +
             initTail},
        {"transmitted_size", [] {}, [] { return apiGetTransmittedSize(); }, R"({"Command":"transmitted_size"})"},
        {"after_sync without Target", [] {}, [] { return apiAfterSync(30, inspect::getKernelVersion()); },
         R"({"ClientVersion":"2","Command":"after_sync","Version":")" + kernel + R"("})"},
        {"after_sync with the option false",
         [] { gClientConfig.set("Target", Tree::parse(R"({"CloudInit":{"DisableCloudInitNetwork":false}})")); },
         [] { return apiAfterSync(30, inspect::getKernelVersion()); },
         R"({"ClientVersion":"2","Command":"after_sync","Version":")" + kernel + R"("})"},
        {"after_sync with the option true",
         [] { gClientConfig.set("Target", Tree::parse(R"({"CloudInit":{"DisableCloudInitNetwork":true}})")); },
         [] { return apiAfterSync(30, inspect::getKernelVersion()); },
         R"({"ClientVersion":"2","Command":"after_sync","DisableCloudInitNetwork":true,"Version":")" + kernel +
             R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useWorker(agent.address());
        c.setup();
        const std::size_t before = agent.requests().size();
        EXPECT_EQ(errorOf(c.call()), std::nullopt);
        const auto requests = agent.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const Tree& req = requests.back();
        EXPECT_EQ(req["method"], "POST");
        EXPECT_EQ(req["path"], "/");
        EXPECT_EQ(req["headers"]["Content-Type"], "application/json;charset=utf-8");
        EXPECT_EQ(req["body"], c.body);
    }
    EXPECT_TRUE(scratch.logged("INFO Call: http://" + agent.address() + " " +
                               R"({"ClientVersion":"2","Command":"init_server","DataDisk":null)" +
                               R"(,"FileSystemType":")" + rootType +
                               R"(","Formart":"true","InstanceId":"ins-abcd1234","P2VType":"file",)" +
                               R"("Password":"********************","Size":")" + size + R"("})"));
}

TEST_F(WorkerApiLive, ProbeTellsReadyFromBadEchoTimeOutAndRefusal) {
    struct Case {
        const char* name;
        std::vector<std::string> agentOptions;
        bool startAgent;
        Status error;
        std::string logPrefix;  // an entry that must be there ("" for none)
    };
    const Case cases[] = {
        {"ready", {}, true, std::nullopt, ""},
        {"bad echo", {"--fail=probe=bad-echo"}, true, Error{"bad echo"}, ""},
        {"still booting",
         {"--boot-delay=30"},
         true,
         Error{"http request failed"},
         "INFO Waiting for remote target instance to restart."},
        {"nobody listening", {}, false, Error{"http request failed"}, "ERROR HTTP Request Failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::optional<WorkerAgent> agent;
        if (c.startAgent) {
            agent.emplace(scratch.dir(), c.agentOptions);
        }
        useWorker(agent ? agent->address() : testsupport::freshLoopbackAddress());
        EXPECT_EQ(apiWaitRemoteServer(), c.error);
        bool found = c.logPrefix.empty();
        for (const auto& e : scratch.log()) {
            found = found || e.rfind(c.logPrefix, 0) == 0;
            if (c.logPrefix.rfind("INFO Waiting", 0) == 0) {
                EXPECT_NE(e.rfind("ERROR", 0), 0u) << e;
            }
        }
        EXPECT_TRUE(found) << c.logPrefix;
    }
}

TEST_F(WorkerApiLive, ProbeReplyWithoutTextMessageIsAFault) {
    Scratch scratch;
    WorkerAgent agent(scratch.dir(), {"--fail=probe=refuse"});
    useWorker(agent.address());
    EXPECT_THROW(apiWaitRemoteServer(), UnexpectedFault);
}

TEST_F(WorkerApiLive, RefusalsAndFailuresGiveTheirMessagesAtTheirLevels) {
    const auto prepare = [] { return apiPrepare(); };
    const auto size = [] { return apiGetTransmittedSize(); };
    struct Case {
        const char* mode;
        std::function<Result<Tree>()> call;
        std::string error;  // "" for success
        std::string logEntry;
    };
    const Case cases[] = {
        {"prepare=refuse:\"disk busy\"", prepare, "Check API[prepare] response failed: disk busy.",
         "ERROR Check API[prepare] response failed: disk busy."},
        {"transmitted_size=refuse:\"disk busy\"", size, "Check API[transmitted_size] response failed: disk busy.",
         "DEBUG Check API[transmitted_size] response failed: disk busy."},
        {"prepare=refuse", prepare, "Check API[prepare] response failed: null.",
         "ERROR Check API[prepare] response failed: null."},
        {"prepare=refuse:42", prepare, "Check API[prepare] response failed: 42.",
         "ERROR Check API[prepare] response failed: 42."},
        {"prepare=refuse:{\"b\":[1,\"x\"],\"a\":null}", prepare,
         R"(Check API[prepare] response failed: {"a":null,"b":[1,"x"]}.)",
         R"(ERROR Check API[prepare] response failed: {"a":null,"b":[1,"x"]}.)"},
        {"prepare=drop", prepare, "http request failed", "ERROR Call API[prepare] failed: http request failed"},
        {"transmitted_size=drop", size, "http request failed",
         "DEBUG Call API[transmitted_size] failed: http request failed"},
        {"prepare=http500", prepare, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Scratch scratch;
        WorkerAgent agent(scratch.dir(), {std::string("--fail=") + c.mode});
        useWorker(agent.address());
        const Result<Tree> r = c.call();
        EXPECT_EQ(r.err, c.error.empty() ? Status{} : Status{Error{c.error}});
        EXPECT_TRUE(c.logEntry.empty() || scratch.logged(c.logEntry)) << c.logEntry;
    }
}

TEST_F(WorkerApiLive, ReplyThatIsNoJsonObjectGivesTheDecoderError) {
    Scratch scratch;
    WorkerAgent agent(scratch.dir(), {"--fail=after_sync=garbage"});
    useWorker(agent.address());
    const Result<Tree> r = apiAfterSync(30, inspect::getKernelVersion());
    ASSERT_TRUE(r.err.has_value());
    EXPECT_TRUE(scratch.logged("ERROR Decode API[after_sync] response failed: " + r.err->text));
}

}  // namespace
}  // namespace lumaport::transport
