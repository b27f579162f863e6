# One test program from the given test files: linked like the program itself
# (static when the program is), with the shared fixtures of tests/unit/support
# on the include path and the tree's root for the simulators.
function(lumaport_test_program target)
    add_executable(${target} ${ARGN})
    target_link_libraries(${target} PRIVATE lumaport_settings lp_main GTest::gtest GTest::gtest_main)
    if(LUMAPORT_STATIC)
        target_link_options(${target} PRIVATE -static -static-libstdc++ -static-libgcc)
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_definitions(${target} PRIVATE LUMAPORT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    lumaport_speed_tests(${target})
    add_test(NAME ${target} COMMAND ${target})
endfunction()
