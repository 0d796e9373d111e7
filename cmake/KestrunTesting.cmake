include(GoogleTest)

# kestrun_add_gtest(<target> PREFIX <prefix> LABEL <label> SOURCES <files...> LIBRARIES <libs...>
#                   [RESOURCE_LOCK <name>])
# One GoogleTest executable, each test registered with CTest under the given label. With RESOURCE_LOCK,
# no two tests holding that lock run at the same time (for tests that need one fixed system resource).
function(kestrun_add_gtest target)
    cmake_parse_arguments(ARG "" "PREFIX;LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${target} ${ARG_SOURCES})
    kestrun_set_warnings(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kestrun_test_support GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
        KESTRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        KESTRUN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(lock_property)
    if(ARG_RESOURCE_LOCK)
        set(lock_property RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${target}
        TEST_PREFIX "${ARG_PREFIX}"
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ${lock_property})
endfunction()
