include(GoogleTest)

# Whether a test program can get network and process namespaces of its own (tests/support/own_network.sh):
# true for root on a kernel that allows them, as in CI.
set(KESTRUN_OWN_NETWORK_LAUNCHER "${PROJECT_SOURCE_DIR}/tests/support/own_network.sh")
if(NOT DEFINED KESTRUN_OWN_NETWORK_WORKS)
    execute_process(COMMAND sh "${KESTRUN_OWN_NETWORK_LAUNCHER}" true
        RESULT_VARIABLE own_network_status OUTPUT_QUIET ERROR_QUIET TIMEOUT 20)
    if(own_network_status EQUAL 0)
        set(own_network_works ON)
    else()
        set(own_network_works OFF)
        message(STATUS "No network namespace for the sign-in tests (not root?): they take turns instead")
    endif()
    set(KESTRUN_OWN_NETWORK_WORKS ${own_network_works} CACHE BOOL
        "Sign-in tests run in network namespaces of their own (needs root)")
endif()

# kestrun_add_gtest(<target> PREFIX <prefix> LABEL <label> SOURCES <files...> LIBRARIES <libs...>
#                   [TIMEOUT <seconds>] [RESOURCE_LOCK <name>] [SIGN_IN_PORT] [UNIT_SUITES <suites...>])
# One GoogleTest executable, each test registered with CTest under the given label. With RESOURCE_LOCK,
# no two tests holding that lock run at the same time (for tests that need one fixed system resource).
# SIGN_IN_PORT marks tests that use rclone's fixed sign-in port: each runs in network and process
# namespaces of its own where that works, and otherwise they take turns on one lock.
# UNIT_SUITES names the test suites of the executable that need nothing but this process and a
# temporary folder (no rclone, bus, FUSE or display): they carry the label "unit" instead, so that
# `ctest -L unit` is the quick loop of every component.
# The tests are listed when ctest first runs after a build, not at link time: a rebuild does not wait
# for every test program to list itself.
function(kestrun_add_gtest target)
    cmake_parse_arguments(ARG "SIGN_IN_PORT" "PREFIX;LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBRARIES;UNIT_SUITES"
        ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${target} ${ARG_SOURCES})
    kestrun_set_warnings(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kestrun_test_support GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
        KESTRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        KESTRUN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(locks)
    if(ARG_RESOURCE_LOCK)
        list(APPEND locks "${ARG_RESOURCE_LOCK}")
    endif()
    if(ARG_SIGN_IN_PORT)
        if(KESTRUN_OWN_NETWORK_WORKS)
            # Used both to list the tests and to run each one.
            set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${KESTRUN_OWN_NETWORK_LAUNCHER}")
        else()
            list(APPEND locks rclone_oauth_port)
        endif()
    endif()
    set(lock_property)
    if(locks)
        set(lock_property RESOURCE_LOCK "${locks}")
    endif()
    if(ARG_UNIT_SUITES)
        list(TRANSFORM ARG_UNIT_SUITES APPEND ".*" OUTPUT_VARIABLE unit_patterns)
        list(JOIN unit_patterns ":" unit_filter)
        gtest_discover_tests(${target}
            TEST_PREFIX "${ARG_PREFIX}"
            TEST_FILTER "${unit_filter}"
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            PROPERTIES LABELS unit TIMEOUT ${ARG_TIMEOUT} ${lock_property})
        set(rest_filter TEST_FILTER "-${unit_filter}")
    else()
        set(rest_filter)
    endif()
    gtest_discover_tests(${target}
        TEST_PREFIX "${ARG_PREFIX}"
        ${rest_filter}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ${lock_property})
endfunction()

# Every benchmark program, built only when asked for (scripts/bench.sh builds this target, and so does
# scripts/test.sh so that none goes stale): an edit's rebuild relinks only the programs its tests run.
add_custom_target(kestrun_benches)

# kestrun_add_bench(<target> TEST <test name> SOURCES <files...> LIBRARIES <libs...>)
# One benchmark program out of the default build, registered with CTest under the label "bench", which
# the test runs leave out.
function(kestrun_add_bench target)
    cmake_parse_arguments(ARG "" "TEST" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    kestrun_set_warnings(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
    add_dependencies(kestrun_benches ${target})
    add_test(NAME ${ARG_TEST} COMMAND ${target})
    set_tests_properties(${ARG_TEST} PROPERTIES LABELS bench TIMEOUT 1800)
endfunction()
