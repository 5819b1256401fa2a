// Tests of the start-up banner and its FIGlet renderer: drawings against golden files made with
// the reference FIGlet program (commands in tests/data/banner/README.md), characters without a
// glyph, failures as values, the fallback font, and what ShowFiglet puts on standard output.
#include "banner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "figlet.hpp"

namespace quelvant {
namespace {

// Directory of the golden drawings, built from the QUELVANT_TEST_DATA macro; the font sources lie
// two levels above it.
const std::string kDataDir = std::string(QUELVANT_TEST_DATA) + "/banner/";
const std::string kFontDir = std::string(QUELVANT_TEST_DATA) + "/../../assets/fonts/";

// A file that cannot be opened records a failure that lets the test go on, and gives an empty
// string. Binary mode keeps the bytes as they are.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The 95 characters from space (32) through '~' (126).
std::string printableAscii() {
    std::string text;
    for (char c = 32; c < 127; ++c) text += c;
    return text;
}

// getline drops each '\n', and a final newline adds no empty row, so "a\nb\n" gives 2 rows.
std::vector<std::string> splitRows(const std::string& drawing) {
    std::vector<std::string> rows;
    std::istringstream in(drawing);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows;
}

// An unknown name records a failure and returns an empty span.
std::span<const unsigned char> embedded(std::string_view name) {
    for (const EmbeddedFont& font : embeddedFonts()) {
        if (font.name == name) return font.gzip;
    }
    ADD_FAILURE() << "no embedded font " << name;
    return {};
}

class FigletTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fonts are loaded again before each test. The ASSERT ends the test if loading fails, so a
        // test never runs without fonts.
        const FigletResult<void> loaded = figlet.loadEmbedded();
        ASSERT_FALSE(loaded.has_error()) << loaded.error().message;
    }

    // Returns the result including any error, for cases that must fail.
    FigletResult<std::string> draw(std::string_view text, std::string font) const {
        RenderOptions options;
        options.fontName = std::move(font);
        return figlet.render(text, options);
    }

    // For cases that must succeed: the drawing, or a failure naming the error.
    std::string drawn(std::string_view text, std::string font) const {
        const FigletResult<std::string> result = draw(text, std::move(font));
        if (result.has_error()) {
            ADD_FAILURE() << "render failed: " << result.error().message;
            return {};
        }
        return *result;
    }

    Figlet figlet;
};

TEST(EmbeddedFonts, InflateToTheFontFilesTheyWereBuiltFrom) {
    std::vector<std::string_view> names;
    for (const EmbeddedFont& font : embeddedFonts()) {
        names.push_back(font.name);
        const FigletResult<std::string> text = gunzip(font.gzip);
        ASSERT_FALSE(text.has_error()) << font.name << ": " << text.error().message;
        // Each embedded gzip must inflate byte for byte to the .flf file of the same name.
        EXPECT_TRUE(*text == readFile(kFontDir + std::string(font.name) + ".flf")) << font.name;
    }
    // Both the names and their order are fixed: larry3d, then standard.
    EXPECT_EQ(names, (std::vector<std::string_view>{"larry3d", "standard"}));
}

TEST(Gunzip, RejectsDamagedInput) {
    const std::span<const unsigned char> good = embedded("larry3d");
    ASSERT_GT(good.size(), 20u);
    std::vector<unsigned char> badCrc(good.begin(), good.end());
    // The gzip trailer holds a 4-byte CRC-32 and then a 4-byte size, so size - 8 is the first CRC
    // byte.
    badCrc.at(badCrc.size() - 8) ^= 0xff;  // the CRC-32 trailer (RFC 1952 2.3.1)
    // Dropping 9 bytes removes the whole 8-byte trailer plus one byte of compressed data.
    const std::vector<unsigned char> truncated(good.begin(), good.end() - 9);
    // Starts like a font file, not with the gzip magic bytes.
    const std::vector<unsigned char> notGzip = {'f', 'l', 'f', '2', 'a', '$', ' ', '9'};

    for (const auto& [label, bytes] :
         {std::pair{"bad CRC", badCrc}, std::pair{"truncated", truncated},
          std::pair{"not gzip", notGzip}, std::pair{"empty", std::vector<unsigned char>{}}}) {
        EXPECT_TRUE(gunzip(bytes).has_error()) << label;
        Figlet figlet;
        const FigletResult<void> loaded = figlet.load("larry3d", bytes);
        ASSERT_TRUE(loaded.has_error()) << label;
        // Errors from load must start with the font name and "gzip: "; rfind at 0 checks that
        // prefix.
        EXPECT_EQ(loaded.error().message.rfind("larry3d: gzip: ", 0), 0u) << loaded.error().message;
    }
}

TEST_F(FigletTest, MatchesTheReferenceDrawings) {
    struct Case {
        std::string text;
        std::string font;
        std::string golden;
    };
    const Case cases[] = {
        {"Quelvant", "larry3d", "quelvant.larry3d.txt"},
        {printableAscii(), "larry3d", "printable.larry3d.txt"},
        {printableAscii(), "standard", "printable.standard.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        // An empty golden file stops this case, so a missing file cannot match an empty drawing.
        const std::string golden = readFile(kDataDir + c.golden);
        ASSERT_FALSE(golden.empty());
        EXPECT_EQ(drawn(c.text, c.font), golden);
    }
}

TEST_F(FigletTest, BannerIsNineEqualRowsWithoutMarks) {
    const std::string banner = drawn("Quelvant", "larry3d");
    ASSERT_FALSE(banner.empty());
    EXPECT_EQ(banner.back(), '\n');
    // Neither the "$" hardblank, the "@" endmark nor a carriage return may stay in the output.
    EXPECT_EQ(banner.find_first_of("@$\r"), std::string::npos);
    const std::vector<std::string> rows = splitRows(banner);
    ASSERT_EQ(rows.size(), 9u);
    for (const std::string& row : rows) EXPECT_EQ(row.size(), rows.front().size()) << row;
    // The glyphs of "t" end in spaces on their last rows: trailing spaces are kept.
    EXPECT_EQ(rows.back().back(), ' ');
}

TEST_F(FigletTest, EmptyTextIsOneLineEndPerRow) {
    // One line end per glyph row: 9 for larry3d, 6 for standard.
    EXPECT_EQ(drawn("", "larry3d"), std::string(9, '\n'));
    EXPECT_EQ(drawn("", "standard"), std::string(6, '\n'));
}

TEST_F(FigletTest, CharacterAbove127FailsTheWholeRendering) {
    // A byte of 0x80 or above anywhere fails the whole text, even after valid ASCII, with the same
    // message.
    for (const std::string_view text : {"\xc3\xa9", "Quelvant\xc3\xa9", "\x80", "A\xff"}) {
        const FigletResult<std::string> result = draw(text, "larry3d");
        ASSERT_TRUE(result.has_error()) << text;
        EXPECT_EQ(result.error().message, "Not Ascii");
    }
}

// Below 32 the glyph row would fall before the first glyph; 127 would pick a German letter.
TEST_F(FigletTest, ControlCharactersAddNothing) {
    // NUL is built with std::string(1, '\0') because a string literal would end at it. Each
    // control character is tested both inside text and on its own.
    const std::string controls[] = {std::string(1, '\0'), "\x01", "\t", "\n", "\x1f", "\x7f"};
    for (const std::string& control : controls) {
        SCOPED_TRACE(static_cast<int>(control[0]));
        for (const char* font : {"larry3d", "standard"}) {
            EXPECT_EQ(drawn("Qu" + control + "el", font), drawn("Quel", font)) << font;
            EXPECT_EQ(drawn(control + control, font), drawn("", font)) << font;
        }
    }
}

TEST_F(FigletTest, UnknownOutputFormIsAnError) {
    // The terminal form adds no prefix or suffix and ends lines with "\n".
    const FigletResult<OutputForm> terminal = lookupOutputForm("terminal");
    ASSERT_FALSE(terminal.has_error());
    EXPECT_EQ(terminal->prefix, "");
    EXPECT_EQ(terminal->suffix, "");
    EXPECT_EQ(terminal->lineEnd, "\n");

    const FigletResult<OutputForm> missing = lookupOutputForm("xyz");
    ASSERT_TRUE(missing.has_error());
    EXPECT_EQ(missing.error().message, "Invalid parser key: xyz");

    RenderOptions options;
    options.outputForm = "xyz";
    // An unknown form fails render with the same message as the lookup.
    const FigletResult<std::string> result = figlet.render("Quelvant", options);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().message, "Invalid parser key: xyz");
}

TEST_F(FigletTest, UnknownFontFallsBackToStandard) {
    // An unknown font name gives the standard drawing, 6 rows high, not an error.
    const std::string fallback = drawn("Hi!", "no-such-font");
    EXPECT_EQ(fallback, drawn("Hi!", "standard"));
    EXPECT_EQ(splitRows(fallback).size(), 6u);
}

// A hand-made font whose hardblank is "#" and whose "!" lacks its second row: only the space
// has a whole glyph, and nothing may be read past the last row.
TEST(FigletFont, ShortFontLosesGlyphsButIsNeverOverread) {
    const FigletResult<FigletFont> font =
        parseFont("flf2a# 2 1 3 0 1\na comment line\n#$@\n$#@@\n!@\n");
    ASSERT_FALSE(font.has_error()) << font.error().message;
    EXPECT_EQ(font->hardblank, '#');
    EXPECT_EQ(font->height, 2u);
    EXPECT_EQ(font->rows, (std::vector<std::string>{"#$@", "$#@@", "!@"}));

    Figlet figlet;
    // Registered as "standard", which the default options reach here.
    figlet.add("standard", *font);
    const FigletResult<std::string> drawn = figlet.render(" ! ~", RenderOptions{});
    ASSERT_FALSE(drawn.has_error()) << drawn.error().message;
    // The space glyph "#$@"/"$#@@" loses its endmarks and shows '#' as a space: " $" and "$ ",
    // drawn twice for the two spaces.
    EXPECT_EQ(*drawn, " $ $\n$ $ \n");
}

TEST(FigletFont, RejectsBrokenHeaders) {
    for (const std::string_view flf : {
             "",
             "flf2a$ 9 6 30 1\n",                   // fewer than six fields
             " 9 6 30 1 0\n",                       // no signature, so no hardblank
             "flf2a$ nine 6 30 1 0\n",              // height not a number
             "flf2a$ 0 6 30 1 0\n",                 // no rows per glyph
             "flf2a$ 9 6 30 1 -1\n",                // comment count not a count
             "flf2a$ 9 6 30 1 2\nonly one line\n",  // more comment lines than the file holds
         }) {
        // Each header must fail, and the empty file too.
        EXPECT_TRUE(parseFont(flf).has_error()) << '"' << flf << '"';
    }
}

// Points fd 1 at a temporary file for its lifetime, to see what ShowFiglet writes there.
class StdoutCapture {
  public:
    StdoutCapture() {
        // Flushes first so that output buffered earlier does not land in the file; fd 1 is saved
        // with dup and then pointed at the temporary file with dup2.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        if (saved_ < 0 || file_ == nullptr || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
            ADD_FAILURE() << "cannot redirect standard output";
        }
    }
    ~StdoutCapture() {
        // fd 1 is put back before the file is closed, so it never refers to a closed file.
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string finish() {
        // Restores first so later output goes to the real standard output, then rewinds and reads
        // the whole file.
        restore();
        std::string text;
        if (file_ == nullptr) return text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

  private:
    void restore() {
        // saved_ = -1 makes a second call do nothing, so finish and the destructor restore only
        // once.
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

TEST(ShowFiglet, WritesExactlyTheDrawingToStandardOutput) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The expected output is the golden banner, nine line ends for empty text, and nothing for a
    // failed rendering.
    const Case cases[] = {
        {"Quelvant", readFile(kDataDir + "quelvant.larry3d.txt")},
        {"", std::string(9, '\n')},
        {"Quelvant\xc3\xa9", ""},  // a failed rendering prints nothing
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps each case's output apart.
        StdoutCapture capture;
        ShowFiglet(c.text);
        EXPECT_EQ(capture.finish(), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace quelvant
