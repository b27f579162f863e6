#include "config/proxy.h"

#include "base/format.h"
#include "config/state.h"
#include "config/tree.h"

namespace lumaport::config {

ProxySettings readProxySettings() {
    return gClientConfig.read([](const Tree& tree) {
        getObject(tree, "Client.Net.Proxy");
        ProxySettings proxy;
        proxy.user = getString(tree, "Client.Net.Proxy.User");
        // Without a user the password is not looked at, nor need it exist.
        if (!proxy.user.empty()) {
            proxy.password = getString(tree, "Client.Net.Proxy.Password");
        }
        proxy.ip = getString(tree, "Client.Net.Proxy.Ip");
        proxy.port = formatFloat(getNumber(tree, "Client.Net.Proxy.Port"));
        return proxy;
    });
}

}  // namespace lumaport::config
