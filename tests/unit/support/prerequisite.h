// A test that cannot run on this machine (not root, a file missing) is
// skipped on a developer's machine and fails under CI (LUMAPORT_CI=1, set by
// scripts/test.sh), where every prerequisite is in place and a skip would
// hide a test that never ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace lumaport::testsupport {

inline bool underCi() {
    const char* ci = std::getenv("LUMAPORT_CI");
    return ci != nullptr && std::strcmp(ci, "1") == 0;
}

}  // namespace lumaport::testsupport

#define LUMAPORT_MISSING_PREREQUISITE(reason)                            \
    do {                                                                 \
        if (::lumaport::testsupport::underCi()) {                        \
            GTEST_FAIL() << "prerequisite missing under CI: " << reason; \
        }                                                                \
        GTEST_SKIP() << reason;                                          \
    } while (0)
