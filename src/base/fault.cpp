#include "base/fault.h"

namespace lumaport {

UnexpectedFault UnexpectedFault::typeMismatch(const std::string& path, const std::string& expected,
                                              const std::string& found) {
    return UnexpectedFault("interface conversion: " + path + " is " + found + ", not " + expected);
}

}  // namespace lumaport
