# The shared fixtures of tests/unit/support: mostly headers; what is costly to
# compile (the captures' pattern matching) is built once per configuration.
function(lumaport_test_support)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/support/*.cpp)
    add_library(lumaport_testsupport STATIC ${sources})
    target_link_libraries(lumaport_testsupport PUBLIC lumaport_settings lp_main GTest::gtest)
    target_include_directories(lumaport_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/unit)
    target_compile_definitions(lumaport_testsupport PUBLIC LUMAPORT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(lumaport_testsupport PRIVATE -g1 -O0)
endfunction()

# One test program from the given test files, linked like the program itself
# (static when the program is).
function(lumaport_test_program target)
    add_executable(${target} ${ARGN})
    target_link_libraries(${target} PRIVATE lumaport_testsupport GTest::gtest_main)
    if(LUMAPORT_STATIC)
        target_link_options(${target} PRIVATE -static -static-libstdc++ -static-libgcc)
    endif()
    lumaport_speed_tests(${target})
    add_test(NAME ${target} COMMAND ${target})
endfunction()
