include(GoogleTest)

# kestrun_add_gtest(<target> PREFIX <prefix> LABEL <label> SOURCES <files...> LIBRARIES <libs...>)
# One GoogleTest executable, each test registered with CTest under the given label.
function(kestrun_add_gtest target)
    cmake_parse_arguments(ARG "" "PREFIX;LABEL;TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${target} ${ARG_SOURCES})
    kestrun_set_warnings(${target})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kestrun_test_support GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
        KESTRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        KESTRUN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target}
        TEST_PREFIX "${ARG_PREFIX}"
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
