// The process end, thrown instead of taken, so a test sees the exit code of
// a run that ends.
#pragma once

#include "procedures/cleanup.h"

namespace lumaport::testsupport {

struct Exited {
    int code;
};

class ExitHook {
public:
    ExitHook() {
        procedures::setExitHookForTest([](int code) { throw Exited{code}; });
    }
    ~ExitHook() { procedures::setExitHookForTest(nullptr); }
    ExitHook(const ExitHook&) = delete;
    ExitHook& operator=(const ExitHook&) = delete;
};

// Runs `body` and gives the code it ended the run with, or -1 when it
// returned.
template <class F>
int exitCodeOf(F&& body) {
    try {
        body();
    } catch (const Exited& e) {
        return e.code;
    }
    return -1;
}

}  // namespace lumaport::testsupport
