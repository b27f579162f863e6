# Build-time measures. None of them changes what a translation unit means:
# the program compiles to the same code, the tests run the same cases.
#
# Where the time went (CPU seconds per translation unit): parsing the JSON
# header in nearly every source, and compiling the unit tests, whose every
# file instantiates the same GoogleTest and JSON templates again.

# The one header nearly every source includes (through config/tree.h).
# Precompiled once, in the first library that asks, and reused by the others:
# they all compile with the same flags. Should a library's flags ever differ,
# the compiler rejects the header and -Winvalid-pch (an error with -Werror)
# says so instead of the build silently getting slower.
function(lumaport_precompile target)
    get_property(host GLOBAL PROPERTY LUMAPORT_PCH_HOST)
    if(NOT host)
        target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp>)
        set_property(GLOBAL PROPERTY LUMAPORT_PCH_HOST ${target})
    else()
        target_precompile_headers(${target} REUSE_FROM ${host})
    endif()
endfunction()

# The unit tests compile in batches of a few files: the templates they share
# are instantiated once per batch instead of once per file. A batch of
# related files (the glob gives them in directory order) keeps a change to
# one test from recompiling much else.
#  -Wno-subobject-linkage: a fixture in an anonymous namespace is private to
#  its file, which in a batch is an included file, and GCC would warn.
# Line tables (-g1) are all a test's own code needs: failures report file
# and line, and sanitizer stacks are symbolised; the program's libraries keep
# their full debug information.
function(lumaport_speed_tests target)
    set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE 6)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -g1)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
endfunction()
