# With KESTRUN_CLANG_TIDY, every C++ source of ours is checked by clang-tidy-19 (Debian's default
# clang-tidy 14 cannot parse C++23 std::expected) with the checks of .clang-tidy, findings as errors.
# The compile commands are GCC's: a GCC-only warning option is not a finding.
if(KESTRUN_CLANG_TIDY)
    find_program(KESTRUN_CLANG_TIDY_PROGRAM NAMES clang-tidy-19 REQUIRED)
    set(CMAKE_CXX_CLANG_TIDY ${KESTRUN_CLANG_TIDY_PROGRAM} --quiet --warnings-as-errors=*
        --extra-arg=-Wno-unknown-warning-option)
endif()
