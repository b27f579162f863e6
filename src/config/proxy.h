// The HTTP proxy of client.json, as the requests that go through it need it.
#pragma once

#include <string>

namespace lumaport::config {

struct ProxySettings {
    std::string ip;
    // The shortest decimal text of Client.Net.Proxy.Port: 3128.
    std::string port;
    // Credentials are sent only when both are not "".
    std::string user;
    std::string password;
};

// Client.Net.Proxy from the client tree, under its lock, read afresh at each
// call. An unexpected fault when Proxy is not an object, User, Ip or (with a
// User other than "") Password not a string, or Port not a number.
ProxySettings readProxySettings();

}  // namespace lumaport::config
