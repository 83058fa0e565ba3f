# Writes IN as a byte array in OUT_CPP with a string_view named NAME, declared in OUT_H.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT_H} "#pragma once\n#include <string_view>\nextern const std::string_view ${NAME};\n")
file(WRITE ${OUT_CPP} "#include <string_view>\nstatic const unsigned char ${NAME}_bytes[] = {${bytes}0};\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}(reinterpret_cast<const char*>(${NAME}_bytes), ${size});\n")
