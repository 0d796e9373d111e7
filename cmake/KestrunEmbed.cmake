# kestrun_embed_file(<target> <file> <symbol>): compiles the file's bytes into the target as
#   namespace kestrun_core::embedded { extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size; }
# Run as a script (cmake -P) it writes the generated source.
if(CMAKE_SCRIPT_MODE_FILE)
    file(READ "${INPUT}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
    file(WRITE "${OUTPUT}.new"
        "// Generated from ${INPUT_NAME}; do not edit.\n"
        "#include <cstddef>\n\n"
        "namespace kestrun_core::embedded {\n\n"
        "extern const unsigned char ${SYMBOL}[] = {\n    ${bytes}\n};\n"
        "extern const std::size_t ${SYMBOL}_size = ${size};\n\n"
        "} // namespace kestrun_core::embedded\n")
    file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUTPUT}.new")
    return()
endif()

set(KESTRUN_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(kestrun_embed_file target input symbol)
    get_filename_component(input_name "${input}" NAME)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
    add_custom_command(OUTPUT "${output}"
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DINPUT_NAME=${input_name} -DOUTPUT=${output}
            -DSYMBOL=${symbol} -P "${KESTRUN_EMBED_SCRIPT}"
        DEPENDS "${input}" "${KESTRUN_EMBED_SCRIPT}"
        COMMENT "Embedding ${input_name}"
        VERBATIM)
    target_sources(${target} PRIVATE "${output}")
endfunction()
