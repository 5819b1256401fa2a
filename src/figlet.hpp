// The FIGlet renderer behind the start-up banner: FIGfont 2 fonts ("flf2a") loaded from gzip
// bytes built into the binary, text drawn at full width (no kerning, no smushing). Pure: it
// writes nowhere; ShowFiglet (banner.cpp) owns standard output.
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelvant {

// Why loading or rendering failed, as the text a caller would show.
struct FigletError {
    std::string message;
};

template <class T>
using FigletResult = boost::system::result<T, FigletError>;

// What the renderer keeps of a font file. The other header fields (baseline, layouts,
// print direction, ...) are ignored: glyphs are always set side by side at full width.
struct FigletFont {
    char hardblank = '$';
    std::size_t height = 0;
    // Every line after the header line and the comment lines, end marks still on.
    std::vector<std::string> rows;
};

// How the rendered rows are framed. Only "terminal" exists: no prefix, no suffix, "\n".
struct OutputForm {
    std::string_view prefix;
    std::string_view suffix;
    std::string_view lineEnd;
};

struct RenderOptions {
    std::string fontName = "standard";
    std::string outputForm = "terminal";
};

// A font file kept in the binary as one gzip member (RFC 1952).
struct EmbeddedFont {
    std::string_view name;
    std::span<const unsigned char> gzip;
};

// The fonts built into the binary ("larry3d", "standard"); the definition is generated at
// build time by cmake/fonts.cmake.
std::span<const EmbeddedFont> embeddedFonts();

// Inflates one gzip member; fails on a bad header, a bad checksum or truncated data.
FigletResult<std::string> gunzip(std::span<const unsigned char> bytes);

// Reads a decompressed font file (lines end in "\n"): the hardblank is the last character of
// the first header field, the height the second field, the comment line count the sixth.
FigletResult<FigletFont> parseFont(std::string_view flf);

// Fails with "Invalid parser key: <name>" for a form that does not exist.
FigletResult<OutputForm> lookupOutputForm(std::string_view name);

class Figlet {
  public:
    // Decompresses and loads every embedded font. A font that fails is left out and the
    // others still load; the first failure is returned.
    FigletResult<void> loadEmbedded();

    FigletResult<void> load(std::string name, std::span<const unsigned char> gzipped);
    void add(std::string name, FigletFont font);

    // Draws `text` in the font named by the options, falling back to "standard" for a name
    // that is not loaded. A character above 127 fails the whole rendering ("Not Ascii"); one
    // below 32 or equal to 127 has no glyph and adds nothing.
    FigletResult<std::string> render(std::string_view text, const RenderOptions& options) const;

  private:
    std::map<std::string, FigletFont, std::less<>> fonts_;
};

}  // namespace quelvant
