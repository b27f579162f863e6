/*
 * Checks the user and client configuration trees for required keys, formats and ranges. Each
 * public entry point takes the tree from gUserConfig.copy() or gClientConfig.copy() and walks it.
 * A bad value gives a failed Status that names the key, and success gives nullopt. The user tree
 * is checked in a fixed order: required keys, key lengths, InstanceId, Region, then DataDisks. The
 * first failure ends the walk.
 */
#include "config/validate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fault.h"
#include "config/compress.h"
#include "config/state.h"
#include "config/tree.h"

namespace lumaport::config {

namespace {

// One DataDisks entry as read from the tree. Index and Size arrive as JSON numbers (double), so
// integralIn tests them against whole-number ranges.
struct DataDisks {
    double Index;
    double Size;
    std::string MountPoint;
};

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// True only for a whole number within [lo, hi], both ends included. With lo 10 and hi 16000, 10
// and 16000 pass, while 10.5 fails the trunc test and 9 fails the range. NaN fails because it
// never equals itself.
bool integralIn(double v, double lo, double hi) { return v == std::trunc(v) && v >= lo && v <= hi; }

// The keys are tried in the listed order, and the first bad key ends the check. An absent or null
// key gives the "Missing" message. A key that is present but holds an empty string gives the
// "invalid" message.
Status checkRequiredKeys(const Tree& t) {
    for (const char* key : {"SecretId", "SecretKey", "Region", "InstanceId"}) {
        const Tree* v = lookup(t, key);
        if (v == nullptr || v->is_null()) {
            return fail(formatMessage("Missing `%s` in user.json", {key}));
        }
        if (getString(t, key).empty()) {
            return fail(formatMessage("Missing `%s` or `%s` is invalid in user.json", {key, key}));
        }
    }
    return std::nullopt;
}

// An absent or null DataDisks is valid. Every element must be an object, or the check throws. Each
// element needs an Index of 1..20, a Size of 10..16000 and an absolute MountPoint other than "/"
// that isMountPoint accepts.
Status checkDataDisks(const Tree& t, const MountPointTest& isMountPoint) {
    const Tree* disks = lookup(t, "DataDisks");
    if (disks == nullptr || disks->is_null()) {
        return std::nullopt;
    }
    const Tree& list = getArray(t, "DataDisks");
    std::vector<DataDisks> dataDisksList;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) {
            throw UnexpectedFault("`DataDisks." + std::to_string(i) + "` is " + typeName(&list[i]) + ", not object");
        }
        DataDisks disk{getNumber(list[i], "Index"), getNumber(list[i], "Size"), getString(list[i], "MountPoint")};
        if (!integralIn(disk.Index, 1, 20)) {
            return fail("`DataDisks.Index` is invalid");
        }
        if (!integralIn(disk.Size, 10, 16000)) {
            return fail("`DataDisks.Size` is invalid");
        }
        // The syntax test runs first, so isMountPoint is only asked about absolute paths other
        // than root.
        if (disk.MountPoint.empty() || disk.MountPoint[0] != '/' || disk.MountPoint == "/") {
            return fail("`DataDisks.MountPoint` is invalid");
        }
        if (!isMountPoint(disk.MountPoint)) {
            return fail("`DataDisks.MountPoint` is invalid");
        }
        dataDisksList.push_back(std::move(disk));
    }
    // After the sort, the indexes must be exactly 1..n. For example, {2,1,3} sorts to 1,2,3 and
    // passes. {1,3} fails at the second slot because 3 != 2, and the duplicates {1,1} fail there
    // too.
    std::sort(dataDisksList.begin(), dataDisksList.end(),
              [](const DataDisks& a, const DataDisks& b) { return a.Index < b.Index; });
    for (std::size_t p = 0; p < dataDisksList.size(); ++p) {
        if (dataDisksList[p].Index != static_cast<double>(p + 1)) {
            return fail("`DataDisks.Index` is invalid");
        }
    }
    return std::nullopt;
}

Status checkUserTree(const Tree& t, const MountPointTest& isMountPoint) {
    if (Status missing = checkRequiredKeys(t)) {
        return missing;
    }
    // These length checks run only after checkRequiredKeys has shown that both strings are present
    // and non-empty.
    if (getString(t, "SecretId").size() < 36) {
        return fail("`SecretId` is invalid in user.json");
    }
    if (getString(t, "SecretKey").size() < 32) {
        return fail("`SecretKey` is invalid in user.json");
    }
    if (!checkInstanceId(getString(t, "InstanceId"))) {
        return fail("`InstanceId` is invalid");
    }
    if (!checkRegion(getString(t, "Region"))) {
        return fail("`Region` is invalid");
    }
    // DataDisks comes last, so the possibly costly mount-point tests run only when every scalar
    // key is valid.
    return checkDataDisks(t, isMountPoint);
}

// Client and Client.Net are fetched first and their results discarded. A proxy is required only
// for Mode 3 or 4, and it needs a valid IP and a whole port of 1..65535. Protocol is optional, and
// an empty string counts as absent. Scripts and Extra are read only when they are objects.
Status checkClientTree(const Tree& t) {
    getObject(t, "Client");
    getObject(t, "Client.Net");
    const double mode = getNumber(t, "Client.Net.Mode");
    if (mode == 3 || mode == 4) {
        getObject(t, "Client.Net.Proxy");
        const std::string ip = getString(t, "Client.Net.Proxy.Ip");
        if (!checkProxyIp(ip) || !integralIn(getNumber(t, "Client.Net.Proxy.Port"), 1, 65535)) {
            return fail("`Client.Net.Proxy.Ip` or `Client.Net.Proxy.Port` is invalid");
        }
    }
    getObject(t, "Client.Rsync");
    const auto protocol = optString(t, "Client.Rsync.Protocol");
    if (protocol && !protocol->empty() && !checkProtocol(*protocol)) {
        return fail("`Client.Rsync.Protocol` is invalid");
    }
    readCompress(t);
    optBool(t, "Client.Rsync.Verify");
    optBool(t, "Client.Rsync.Journal");
    if (const Tree* scripts = lookup(t, "Client.Rsync.Scripts"); scripts != nullptr && scripts->is_object()) {
        optBool(t, "Client.Rsync.Scripts.StopOnFailure");
    }
    // A client.json without Extra stays as valid as it was.
    if (const Tree* extra = lookup(t, "Client.Extra"); extra != nullptr && extra->is_object()) {
        optString(t, "Client.Extra.MetricsDir");
    }
    return std::nullopt;
}

}  // namespace

// Works on the tree that gUserConfig.copy() returns, not on the global object itself.
Status checkUserConfig(const MountPointTest& isMountPoint) { return checkUserTree(gUserConfig.copy(), isMountPoint); }

Status checkClientConfig() { return checkClientTree(gClientConfig.copy()); }

// Requires exactly 12 characters, the prefix "ins-" and eight ASCII letters or digits.
// "ins-ab12CD34" passes, while "ins-ab12-d34" fails on the '-'.
bool checkInstanceId(const std::string& id) {
    return id.size() == 12 && id.rfind("ins-", 0) == 0 && std::all_of(id.begin() + 4, id.end(), isAlnum);
}

// Requires at least 3 characters, lowercase ASCII letters first, second and last, and no line
// feed. The middle is otherwise free, so "ab-x" passes and "Ab-x" fails.
bool checkRegion(const std::string& region) {
    return region.size() >= 3 && isLower(region[0]) && isLower(region[1]) && isLower(region.back()) &&
           region.find('\n') == std::string::npos;
}

// Allows one optional sign followed only by decimal digits. from_chars into int64 rejects a value
// too large to hold, and any negative value fails, even "-0". The result must be 1..50. So "+7"
// and "007" pass as 7, "-5" fails, and twenty nines fail on overflow.
bool checkProtocol(const std::string& protocol) {
    std::string_view digits = protocol;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return false;
    }
    return !negative && value >= 1 && value <= 50;
}

bool checkProxyIp(const std::string& address) {
    std::uint8_t v4[4];
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        std::memcpy(v4, &a4, 4);
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        // In a mapped address, bytes 12..15 hold the IPv4 address.
        std::memcpy(v4, a6.s6_addr + 12, 4);
    } else {
        return false;
    }
    const bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
    const bool multicast = v4[0] >= 224 && v4[0] <= 239;
    return !unspecified && !multicast;
}

}  // namespace lumaport::config
