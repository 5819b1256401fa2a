// The FIGlet renderer: gzip inflation of the embedded fonts, font loading and full-width
// rendering. Glyphs exist only for codes 32 to 126; every glyph lookup is bounds-checked, so a
// short font can make characters vanish but never makes the renderer read past its rows.
#include "figlet.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#define ZLIB_CONST
#include <zlib.h>

namespace quelvant {
namespace {

constexpr std::string_view kDefaultFont = "standard";

struct NamedOutputForm {
    std::string_view name;
    OutputForm form;
};
constexpr NamedOutputForm kOutputForms[] = {
    {"terminal", {.prefix = "", .suffix = "", .lineEnd = "\n"}},
};

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Header fields are separated by single spaces; two spaces in a row make an empty field.
std::vector<std::string_view> splitFields(std::string_view header) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t space = header.find(' ', start);
        fields.push_back(header.substr(start, space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

std::optional<std::size_t> parseCount(std::string_view field) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    return value;
}

// The rows of the glyph for `code`, or none: codes outside 32..126 have no glyph of their own
// (below 32 the row index would fall before the first glyph; 127 would pick the first of the
// required German letters); nor has a character whose rows would lie past the font's end.
std::span<const std::string> glyphRows(const FigletFont& font, unsigned char code) {
    if (code < 32 || code > 126 || font.height == 0) return {};
    const std::size_t index = code - 32u;
    if (index >= font.rows.size() / font.height) return {};
    return std::span(font.rows).subspan(index * font.height, font.height);
}

// End marks go first, so a hardblank can never be mistaken for one.
void appendRow(std::string& out, std::string_view row, char hardblank) {
    for (const char c : row) {
        if (c == '@') continue;
        out += c == hardblank ? ' ' : c;
    }
}

}  // namespace

FigletResult<std::string> gunzip(std::span<const unsigned char> bytes) {
    if (bytes.size() > std::numeric_limits<uInt>::max())
        return FigletError{"gzip: input too large"};
    z_stream zs{};
    // 16 + 15: a gzip wrapper (RFC 1952) around a deflate stream with the largest window.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return FigletError{"gzip: cannot start zlib"};
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    zs.next_in = bytes.data();
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    std::array<char, 16384> chunk{};
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - zs.avail_out);
    }
    if (rc != Z_STREAM_END) {
        // Z_BUF_ERROR here means the input ran out before the end of the member.
        return FigletError{std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "truncated data")};
    }
    // Tagged: FigletError is constructible from a string too, so a bare `out` is ambiguous.
    return {boost::system::in_place_value, std::move(out)};
}

FigletResult<FigletFont> parseFont(std::string_view flf) {
    const std::vector<std::string_view> lines = splitLines(flf);
    if (lines.empty()) return FigletError{"font: empty file"};
    const std::vector<std::string_view> fields = splitFields(lines.front());
    if (fields.size() < 6 || fields[0].empty()) {
        return FigletError{"font: header needs at least 6 fields"};
    }
    const std::optional<std::size_t> height = parseCount(fields[1]);
    if (!height || *height == 0) return FigletError{"font: bad height in header"};
    const std::optional<std::size_t> comments = parseCount(fields[5]);
    if (!comments || *comments >= lines.size()) {
        return FigletError{"font: bad comment line count in header"};
    }

    FigletFont font;
    font.hardblank = fields[0].back();
    font.height = *height;
    font.rows.assign(lines.begin() + 1 + static_cast<std::ptrdiff_t>(*comments), lines.end());
    return font;
}

FigletResult<OutputForm> lookupOutputForm(std::string_view name) {
    for (const NamedOutputForm& known : kOutputForms) {
        if (known.name == name) return known.form;
    }
    return FigletError{"Invalid parser key: " + std::string(name)};
}

FigletResult<void> Figlet::loadEmbedded() {
    FigletResult<void> first;
    for (const EmbeddedFont& font : embeddedFonts()) {
        FigletResult<void> loaded = load(std::string(font.name), font.gzip);
        if (!loaded && first) first = std::move(loaded);
    }
    return first;
}

FigletResult<void> Figlet::load(std::string name, std::span<const unsigned char> gzipped) {
    FigletResult<std::string> text = gunzip(gzipped);
    if (!text) return FigletError{name + ": " + text.error().message};
    FigletResult<FigletFont> font = parseFont(*text);
    if (!font) return FigletError{name + ": " + font.error().message};
    add(std::move(name), std::move(*font));
    return {};
}

void Figlet::add(std::string name, FigletFont font) {
    fonts_.insert_or_assign(std::move(name), std::move(font));
}

FigletResult<std::string> Figlet::render(std::string_view text,
                                         const RenderOptions& options) const {
    const FigletResult<OutputForm> form = lookupOutputForm(options.outputForm);
    if (!form) return form.error();
    auto found = fonts_.find(options.fontName);
    if (found == fonts_.end()) found = fonts_.find(kDefaultFont);
    if (found == fonts_.end()) return FigletError{"font not loaded: " + options.fontName};
    const FigletFont& font = found->second;

    // Every byte of a multi-byte UTF-8 sequence, and every invalid byte, is above 127, and so
    // is the character it decodes to: checking bytes is checking characters.
    std::vector<std::span<const std::string>> glyphs;
    glyphs.reserve(text.size());
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code > 127) return FigletError{"Not Ascii"};
        if (const auto rows = glyphRows(font, code); !rows.empty()) glyphs.push_back(rows);
    }

    std::string out(form->prefix);
    for (std::size_t row = 0; row < font.height; ++row) {
        for (const std::span<const std::string> glyph : glyphs) {
            appendRow(out, glyph[row], font.hardblank);
        }
        out += form->lineEnd;
    }
    out += form->suffix;
    return {boost::system::in_place_value, std::move(out)};
}

}  // namespace quelvant
