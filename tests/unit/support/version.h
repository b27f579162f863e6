// The program's version as the tests expect to see it: the one the build
// gives the program, so a release bump changes no test.
#pragma once

namespace lumaport::testsupport {

inline constexpr const char* kVersion = LUMAPORT_VERSION;

}  // namespace lumaport::testsupport
