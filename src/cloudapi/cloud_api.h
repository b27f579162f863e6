// Signed requests of the cloud platform's instance API and its reply envelope.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/guarded.h"
#include "config/tree.h"

namespace lumaport::cloudapi {

inline constexpr const char* kPublicApiHost = LUMAPORT_PUBLIC_API_HOST;
inline constexpr const char* kInternalApiHost = LUMAPORT_INTERNAL_API_HOST;

// gAPIConfig (cloudapi/state.h): start-up builds the map afresh, the
// instance procedures read it and add MigrateResult.
config::StrMap copyAPIConfig();
void replaceAPIConfig(config::StrMap values);
void setAPIConfigValue(const std::string& key, const std::string& value);

// Each sets Action, SignatureMethod and Version in `args` and runs
// callCloudAPI, which adds Domain, Timestamp and Nonce to it. Given a shared
// map (gAPIConfig), the changes are made under its lock, but the lock is not
// held for the HTTP exchange.
Result<config::Tree> apiDescribeInstances(config::StrMap& args);
Result<config::Tree> apiLiveMigrateInstance(config::StrMap& args);
Result<config::Tree> apiExitLiveMigrateInstance(config::StrMap& args);
Result<config::Tree> apiExitLiveMigrateInstance(Guarded<config::StrMap>& args);
Result<config::Tree> callCloudAPI(config::StrMap& args);

// {string to sign, request URL without the signature}
std::pair<std::string, std::string> getSrcReqStr(const config::StrMap& args);
std::string computeHmac256(const std::string& message, const std::string& secret);
bool checkArg(const std::string& action, const config::StrMap& args);
// True when the public API host cannot be reached.
bool checkAtIntranet();

}  // namespace lumaport::cloudapi
