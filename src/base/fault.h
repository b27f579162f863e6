// The unexpected fault: a value read from a configuration tree or a reply was
// absent or of another type than the reader requires. It is thrown, and caught
// only by the fault handlers that the design names.
#pragma once

#include <stdexcept>
#include <string>

namespace lumaport {

class UnexpectedFault : public std::runtime_error {
public:
    explicit UnexpectedFault(const std::string& what) : std::runtime_error(what) {}

    // "`<path>` is <found>, not <expected>", for example
    // "`Client.Extra.Daemon` is string, not bool".
    static UnexpectedFault typeMismatch(const std::string& path, const std::string& expected, const std::string& found);
};

}  // namespace lumaport
