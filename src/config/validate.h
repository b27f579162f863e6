// Validation of the loaded user.json and client.json trees.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace lumaport::config {

// Whether a path is a mount point of the source system; validation asks it
// of every data disk's MountPoint.
using MountPointTest = std::function<bool(const std::string& path)>;

// None when valid; otherwise the error naming the bad key. A member of the
// wrong type is an UnexpectedFault, thrown to the caller.
Status checkUserConfig(const MountPointTest& isMountPoint);
Status checkClientConfig();

bool checkInstanceId(const std::string& id);
bool checkRegion(const std::string& region);
bool checkProtocol(const std::string& protocol);
bool checkProxyIp(const std::string& address);

}  // namespace lumaport::config
