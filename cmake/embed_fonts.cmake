# Build-time helper of fonts.cmake: gzips each banner font and writes OUTPUT, a C++ source that
# holds the compressed bytes as arrays and defines quelvant::embeddedFonts() over them.
# Usage: cmake -DFONT_DIR=<dir> -DFONTS=<name>,<name> -DOUTPUT=<file.cpp> -P embed_fonts.cmake
# where each font is FONT_DIR/<name>.flf. Needs nothing but CMake itself.

foreach(var FONT_DIR FONTS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_fonts.cmake: -D${var}=... is required")
  endif()
endforeach()

string(REPLACE "," ";" fonts "${FONTS}")
get_filename_component(work_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${work_dir}")

string(REPEAT "0x[0-9a-f][0-9a-f], " 12 one_line)
set(arrays "")
set(entries "")
foreach(name IN LISTS fonts)
  set(gz "${work_dir}/${name}.flf.gz")
  file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${FONT_DIR}/${name}.flf"
       FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(READ "${gz}" hex HEX)
  file(REMOVE "${gz}")
  # A bare member (no optional fields) lets us zero its time stamp, which RFC 1952 2.3.1
  # allows ("no time stamp is available"): the same fonts then give the same bytes.
  string(SUBSTRING "${hex}" 0 8 head)
  if(NOT head STREQUAL "1f8b0800")
    message(FATAL_ERROR "embed_fonts.cmake: unexpected gzip header ${head} for ${name}")
  endif()
  string(SUBSTRING "${hex}" 16 -1 rest)
  set(hex "${head}00000000${rest}")

  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  string(REGEX REPLACE "(${one_line})" "\\1\n    " bytes "${bytes}")
  string(REGEX REPLACE "[ \n]+$" "" bytes "${bytes}")
  string(REPLACE ", \n" ",\n" bytes "${bytes}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND arrays "constexpr unsigned char kFont_${id}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND entries "    {\"${name}\", kFont_${id}},\n")
endforeach()

set(source "// Generated at build time by cmake/embed_fonts.cmake from assets/fonts: do not edit.
// The banner fonts, each a gzip member (RFC 1952) of its .flf file.
#include \"figlet.hpp\"

namespace quelvant {
namespace {

${arrays}constexpr EmbeddedFont kFonts[] = {
${entries}};

}  // namespace

std::span<const EmbeddedFont> embeddedFonts() { return kFonts; }

}  // namespace quelvant
")

file(WRITE "${OUTPUT}" "${source}")
