if(KESTRUN_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # GCC's flow analysis misreads instrumented standard-library code (std::regex's std::function moves)
    # as reading uninitialized memory; the sanitizers themselves check the real thing at run time.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()
