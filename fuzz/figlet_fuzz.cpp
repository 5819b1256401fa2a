// Fuzz target for the FIGlet renderer with the two embedded fonts. Arbitrary text is drawn in
// each font; besides sanitizer findings it checks what full-width drawing implies: a byte above
// 127 fails the whole text, control bytes draw nothing, every result has one line per font row,
// and drawing a text equals drawing its two halves side by side. Inputs starting with "flf2a"
// are also read as a font (parseFont) and used to draw the printable characters, since a short
// or malformed font must never make the renderer read past its rows; inputs starting with the
// gzip magic go through gunzip.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "figlet.hpp"
#include "fuzz_check.hpp"

namespace {

using quelvant::fuzz::show;

const quelvant::Figlet& embedded() {
    static const quelvant::Figlet figlet = [] {
        quelvant::Figlet f;
        const auto loaded = f.loadEmbedded();
        FUZZ_CHECK(static_cast<bool>(loaded), loaded ? "" : loaded.error().message);
        return f;
    }();
    return figlet;
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

void checkFont(const quelvant::Figlet& figlet, std::string_view text, const std::string& font) {
    quelvant::RenderOptions options;
    options.fontName = font;
    const auto drawn = figlet.render(text, options);
    const std::string d = font + " " + show(text);
    bool ascii = true;
    std::string printable;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        ascii = ascii && u <= 127;
        if (u >= 32 && u < 127) printable += c;
    }
    if (!ascii) {
        FUZZ_CHECK(!drawn && drawn.error().message == "Not Ascii", d);
        return;
    }
    FUZZ_CHECK(static_cast<bool>(drawn), d + ": " + drawn.error().message);
    FUZZ_CHECK(drawn->empty() || drawn->back() == '\n', d);
    const auto rows = lines(*drawn);
    const auto empty = figlet.render("", options);
    FUZZ_CHECK(empty && rows.size() == lines(*empty).size() && !rows.empty(), d);
    if (printable.size() != text.size()) {
        const auto plain = figlet.render(printable, options);
        FUZZ_CHECK(plain && *plain == *drawn, d + ": control bytes drew something");
    }
    if (printable.size() < 2) return;
    // Full width: the left half's rows followed by the right half's, row by row.
    const std::size_t half = printable.size() / 2;
    const auto left = figlet.render(printable.substr(0, half), options);
    const auto right = figlet.render(printable.substr(half), options);
    FUZZ_CHECK(left && right, d);
    const auto l = lines(*left);
    const auto r = lines(*right);
    FUZZ_CHECK(l.size() == rows.size() && r.size() == rows.size(), d);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(std::string(l[i]) + std::string(r[i]) == rows[i],
                   d + ": row " + std::to_string(i) + " " + show(rows[i]));
    }
}

void checkParsedFont(std::string_view flf) {
    const auto font = quelvant::parseFont(flf);
    // Every row of the output is written even when no glyph fits the font, so a header that
    // claims a huge height only costs time; the embedded fonts are 6 and 9 rows high.
    if (!font || font->height > 256) return;
    quelvant::Figlet figlet;
    figlet.add("standard", *font);
    std::string all;
    for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
    quelvant::RenderOptions options;
    const auto drawn = figlet.render(all, options);
    FUZZ_CHECK(static_cast<bool>(drawn), show(flf));
    FUZZ_CHECK(lines(*drawn).size() == font->height, show(flf));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quelvant::Figlet& figlet = embedded();
    for (const char* font : {"standard", "larry3d"}) checkFont(figlet, text, font);
    // An unknown font name falls back to "standard".
    quelvant::RenderOptions unknown;
    unknown.fontName = "no such font";
    quelvant::RenderOptions standard;
    const auto a = figlet.render(text, unknown);
    const auto b = figlet.render(text, standard);
    FUZZ_CHECK(a.has_value() == b.has_value() && (!a || *a == *b), show(text));

    if (text.starts_with("flf2a")) checkParsedFont(text);
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        const auto inflated = quelvant::gunzip(std::span(data, size));
        if (inflated) checkParsedFont(*inflated);
    }
    return 0;
}
