// Validation of the loaded user.json and client.json trees.
#pragma once

#include <string>

#include "base/error.h"

namespace lumaport::config {

// None when valid; otherwise the error naming the bad key. An unexpected
// fault inside ends the run with code 1 through the failure clean-up.
Status checkUserConfig();
Status checkClientConfig();

bool checkInstanceId(const std::string& id);
bool checkRegion(const std::string& region);
bool checkProtocol(const std::string& protocol);
bool checkProxyIp(const std::string& address);

}  // namespace lumaport::config
