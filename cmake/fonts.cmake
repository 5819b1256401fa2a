# The banner fonts: at build time each assets/fonts/<name>.flf is gzip-compressed into a
# generated source of quelvant_core, so the server never reads a font file at run time.
# Included by the top-level CMakeLists after quelvant_core is defined.

set(QUELVANT_FONTS larry3d standard)

set(_quelvant_font_dir ${CMAKE_CURRENT_LIST_DIR}/../assets/fonts)
set(_quelvant_font_files "")
foreach(font IN LISTS QUELVANT_FONTS)
  list(APPEND _quelvant_font_files ${_quelvant_font_dir}/${font}.flf)
endforeach()
# Commas, not semicolons: a list separator would split the -D argument of the command.
string(JOIN "," _quelvant_font_names ${QUELVANT_FONTS})
set(_quelvant_fonts_source ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_fonts.cpp)

add_custom_command(
  OUTPUT ${_quelvant_fonts_source}
  COMMAND ${CMAKE_COMMAND} -DFONT_DIR=${_quelvant_font_dir} -DFONTS=${_quelvant_font_names}
          -DOUTPUT=${_quelvant_fonts_source} -P ${CMAKE_CURRENT_LIST_DIR}/embed_fonts.cmake
  DEPENDS ${_quelvant_font_files} ${CMAKE_CURRENT_LIST_DIR}/embed_fonts.cmake
  COMMENT "Embedding the banner fonts (gzip)"
  VERBATIM)
target_sources(quelvant_core PRIVATE ${_quelvant_fonts_source})
