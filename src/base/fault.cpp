/*
 * Builds the fault for a value of the wrong type, naming its path in backquotes.
 */
#include "base/fault.h"

namespace lumaport {

UnexpectedFault UnexpectedFault::typeMismatch(const std::string& path, const std::string& expected,
                                              const std::string& found) {
    return UnexpectedFault("`" + path + "` is " + found + ", not " + expected);
}

}  // namespace lumaport
