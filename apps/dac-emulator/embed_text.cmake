# Writes OUTPUT, a C++ source defining FUNCTION() in NAMESPACE to return the bytes of INPUT, so
# that a file kept as itself in the tree (an HTML page) is part of the program.
file(READ "${INPUT}" content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.new" "// Made by embed_text.cmake from ${INPUT}.\n#include <string_view>\n"
    "namespace ${NAMESPACE} {\nnamespace {\nconstexpr char BYTES[] = { ${bytes} };\n}\n"
    "std::string_view ${FUNCTION}() { return { BYTES, sizeof BYTES }; }\n}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
