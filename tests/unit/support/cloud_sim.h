// The simulated cloud API for the tests of the procedures that talk to it:
// started per test on loopback, reached through its plain-HTTP relay (the
// same signed requests, signed for the internal host), stopped with its
// process group afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloudapi/cloud_api.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "files.h"
#include "servers.h"

namespace lumaport::testsupport {

inline const std::string kSimSecretId = "AKIDsimulatedsecretid0123456789abcdefgh";
inline const std::string kSimSecretKey = "simulatedsecretkey0123456789abcdef";
inline const std::string kInstanceId = "ins-abcd1234";

// One request as the simulated cloud saw it.
struct SeenRequest {
    std::string action;
    std::vector<std::pair<std::string, std::string>> params;
    bool signatureOk = false;

    bool has(const std::string& name) const {
        for (const auto& [key, value] : params) {
            if (key == name) {
                return true;
            }
        }
        return false;
    }
    std::string param(const std::string& name) const {
        for (const auto& [key, value] : params) {
            if (key == name) {
                return value;
            }
        }
        return "<absent>";
    }
};

class CloudSim {
public:
    // `args` are further options of the simulator (instances, addresses).
    CloudSim(const std::filesystem::path& dir, const std::vector<std::string>& args) : dir_(dir) {
        const std::filesystem::path certs = testCerts().path();
        for (const auto& stale : {dir / "sim-ready", control(), record()}) {
            std::filesystem::remove(stale);
        }
        std::vector<std::string> options = {"--cert",       (certs / "server.pem").string(),
                                            "--key",        (certs / "server.key").string(),
                                            "--secret-id",  kSimSecretId,
                                            "--secret-key", kSimSecretKey,
                                            "--control",    control().string(),
                                            "--record",     record().string()};
        options.insert(options.end(), args.begin(), args.end());
        sim_ = std::make_unique<SimProcess>("cloud_api.py", options, (dir / "sim-ready").string());
        relay_ = "127.0.0.1:" + std::to_string(sim_->port("relay_port"));
    }
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    // The value of Client.Api.ProxyApiSvr that routes the calls here.
    const std::string& relay() const { return relay_; }
    std::filesystem::path control() const { return dir_ / "sim-control.json"; }
    std::filesystem::path record() const { return dir_ / "sim-record.jsonl"; }

    // Forgets the requests seen so far and the faults set.
    void reset() {
        writeText(record(), "");
        replaceText(control(), "{}");
    }

    // Makes every `action` request fail with an error envelope.
    void failAction(const std::string& action) {
        replaceText(control(), R"({"faults": [{"action": ")" + action +
                                   R"(", "kind": "error", "code": "InternalError", "message": "simulated failure"}]})");
    }

    std::vector<SeenRequest> requests() const {
        std::vector<SeenRequest> seen;
        for (const std::string& line : readLines(record())) {
            auto entry = config::decode(line);
            if (!entry.ok()) {
                continue;
            }
            SeenRequest r;
            r.action = entry.value.value("action", "");
            r.signatureOk = entry.value.value("signature_ok", false);
            for (const auto& pair : entry.value.value("params", config::Tree::array())) {
                r.params.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
            }
            seen.push_back(std::move(r));
        }
        return seen;
    }
    // The actions seen, once at least `atLeast` requests are on record (the
    // simulator records a request after answering it).
    std::vector<std::string> actions(std::size_t atLeast) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (requests().size() < atLeast && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> names;
        for (const auto& r : requests()) {
            EXPECT_TRUE(r.signatureOk) << r.action;
            names.push_back(r.action);
        }
        return names;
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<SimProcess> sim_;
    std::string relay_;
};

// A separate instance for each case of a table, so that one simulated cloud
// serves them all.
inline std::string caseInstanceId(std::size_t index) {
    char id[32];
    std::snprintf(id, sizeof id, "ins-case%04zu", index);
    return id;
}

// The configuration a procedure finds after start-up, pointed at the
// simulated cloud.
inline void loadConfiguration(const CloudSim& sim, int mode, const std::string& migrate,
                              const std::string& userExtra = "", const std::string& instanceId = kInstanceId) {
    config::gUserConfig.replace(config::decode(R"({"SecretId": ")" + kSimSecretId + R"(", "SecretKey": ")" +
                                               kSimSecretKey + R"(", "Region": "ap-guangzhou", "InstanceId": ")" +
                                               instanceId + "\"" + userExtra + "}")
                                    .value);
    config::gClientConfig.replace(
        config::decode(R"({"Client": {"Net": {"Mode": )" + std::to_string(mode) +
                       R"(}, "Rsync": {"Password": "rsync-pass", "RemoteIp": "127.0.0.3", "Count": 3,)"
                       R"( "Scripts": {}}, "Api": {"ProxyApiSvr": ")" +
                       sim.relay() + R"("}, "Extra": {"IgnoreCheck": true}}, "Migrate": )" + migrate + "}")
            .value);
    cloudapi::replaceAPIConfig({{"SecretId", kSimSecretId},
                                {"SecretKey", kSimSecretKey},
                                {"Region", "ap-guangzhou"},
                                {"InstanceId", instanceId}});
}

}  // namespace lumaport::testsupport
