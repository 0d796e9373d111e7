# The warning set every target of ours builds with.
function(kestrun_set_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2 -Wimplicit-fallthrough
        $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>)
    if(KESTRUN_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
