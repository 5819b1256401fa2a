// The start-up banner: a FIGlet renderer with two built-in, compressed fonts.
#pragma once

#include <string_view>

namespace quelvant {

// Draws `str` in the font "larry3d" and writes it to standard output in one
// write. Every failure is ignored: a failed rendering prints nothing.
void ShowFiglet(std::string_view str);

}  // namespace quelvant
