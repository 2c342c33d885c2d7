# Writes OUTPUT, a C++ source defining tools::web::webAssets() from MANIFEST, a
# file of "PATH|CONTENT-TYPE|FILE" lines; text is UTF-8. Run with cmake -P
# at build time.
file(STRINGS "${MANIFEST}" assets)
set(arrays "")
set(entries "")
set(index 0)
foreach(asset IN LISTS assets)
    string(REPLACE "|" ";" parts "${asset}")
    list(GET parts 0 route)
    list(GET parts 1 type)
    list(GET parts 2 file)
    if(type MATCHES "^text/")
        string(APPEND type "; charset=utf-8")
    endif()
    file(READ "${file}" bytes HEX)
    string(LENGTH "${bytes}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "// ${file}\nconst unsigned char asset${index}[] = {\n${bytes}0};\n")
    string(APPEND entries "        {\"${route}\", \"${type}\", asset${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from the page's files by cmake/embed_files.cmake; not to be edited.
#include \"tools/web/assets.h\"

namespace {
${arrays}}  // namespace

namespace tools::web {

const std::vector<Asset>& webAssets()
{
    static const std::vector<Asset> all{
${entries}    };
    return all;
}

}  // namespace tools::web
")
# Rewritten only when it changed, so that nothing is rebuilt for nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
