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
#                   [TIMEOUT <seconds>] [RESOURCE_LOCK <name>] [SIGN_IN_PORT])
# One GoogleTest executable, each test registered with CTest under the given label. With RESOURCE_LOCK,
# no two tests holding that lock run at the same time (for tests that need one fixed system resource).
# SIGN_IN_PORT marks tests that use rclone's fixed sign-in port: each runs in network and process
# namespaces of its own where that works, and otherwise they take turns on one lock.
function(kestrun_add_gtest target)
    cmake_parse_arguments(ARG "SIGN_IN_PORT" "PREFIX;LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBRARIES" ${ARGN})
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
    gtest_discover_tests(${target}
        TEST_PREFIX "${ARG_PREFIX}"
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT} ${lock_property})
endfunction()
