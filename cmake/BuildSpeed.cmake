# Build-time measures for the unit tests, which took most of every build's
# CPU time: each test file instantiated the same GoogleTest and JSON templates
# again and wrote full debug information for them. The program's libraries
# compile as before (same translation units, full debug information), so the
# release binaries are unchanged.
#
# Measured and left out: a precompiled JSON (and GoogleTest) header. With
# debug information it is a 150 MB file whose loading costs about as much
# CPU as parsing the header does.

# The tests compile in one batch per folder and program, so shared templates
# are instantiated once per batch, and a change to one test recompiles only
# its batch. Helpers shared by tests live in tests/unit/support under one
# namespace; a file's own helpers sit in its anonymous namespace under names
# that its batch does not use already.
#  -Wno-subobject-linkage: a fixture in an anonymous namespace is private to
#  its file; in a batch that file is an included one, and GCC would warn.
# Line tables (-g1) are all test code needs: failures report file and line,
# sanitizer stacks are symbolised. The test code itself is not optimised
# (-O0, also in the release configurations): the code under test is the
# program's libraries, compiled as the program is, and optimising the test
# batches cost a third of their compile time for nothing.
function(lumaport_speed_tests target)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -g1 -O0)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
        if(source MATCHES "/tests/unit/([a-z_]+)/")
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${CMAKE_MATCH_1})
        endif()
    endforeach()
endfunction()

# GoogleTest itself is compiled in every configuration; nobody steps into it
# and its speed does not matter.
function(lumaport_speed_gtest)
    foreach(target IN ITEMS gtest gtest_main)
        target_compile_options(${target} PRIVATE -g1 -O0)
    endforeach()
endfunction()
