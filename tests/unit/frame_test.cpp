// The frame layer on bytes: client frame streams in, read events out. Every
// case is fed whole and again one byte at a time, so a reader that loses state
// across input boundaries (header, mask phase, length, limit) shows up here.
#include "connection/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client_frame.hpp"
#include "connection/close_reasons.hpp"

namespace quelvant::ws {
namespace {

using Kind = ReadEvent::Kind;

// ---- building client frames -------------------------------------------------

using qtest::FrameSpec;
using qtest::Len;

// A client frame; the masking key varies with the payload so that no two
// frames of a case share a key phase by accident.
std::string frame(std::uint8_t opcode, std::string_view payload, FrameSpec s = {}) {
    // The third byte of the masking key is 0x21 plus the payload size, truncated to a char. For
    // example, "hello" gives 0x26 and "" gives 0x21. Frames of different lengths in one input
    // therefore unmask with different keys, and a reader that carried the previous key or phase
    // over would corrupt the payload.
    return qtest::clientFrame(
        opcode, payload, s,
        {char(0x37), char(0xfa), static_cast<char>(0x21 + payload.size()), char(0x3d)});
}

// Splits a close code into two bytes, high byte first. For example, 1000 becomes 0x03 then 0xe8,
// and 65535 becomes two 0xff bytes; values above 65535 lose their high bits.
std::string code2(unsigned code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// Fills n bytes with a pattern that repeats every 23 bytes, starting at `seed`. For example,
// bytes(3) is "abc", and byte 23 repeats byte 0. Different seeds at equal length give different
// payloads, so joined fragments can be told apart.
std::string bytes(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    char* p = s.data();
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return s;
}

// Joins the parts in order. The table uses it to build one input from several frames.
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}

// ---- events as comparable text ------------------------------------------------

// One line per event; long payloads by size and a checksum.
std::string describe(const ReadEvent& ev) {
    // Payloads of up to 40 bytes print quoted and verbatim. Longer ones print as their size plus a
    // 64-bit multiply-xor hash of every byte. Failure output stays short, while two long payloads
    // of equal size but different content still compare unequal.
    auto body = [](std::string_view p) {
        if (p.size() <= 40) return "\"" + std::string(p) + "\"";
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : p) h = (h ^ c) * 1099511628211ull;
        return std::to_string(p.size()) + " bytes #" + std::to_string(h);
    };
    // The switch returns for every enumerator. The trailing "?" is reached only for a kind value
    // outside them.
    switch (ev.kind) {
        case Kind::NeedMore:
            return "needmore";
        case Kind::Message:
            // A message without a payload object prints "null". This is the form a reader produces
            // after keepPayloads(false).
            return "message " + opcodeName(ev.opcode) + " " +
                   (ev.message ? body(ev.message->view()) : std::string("null"));
        case Kind::Ping:
            return "ping " + body(ev.control);
        case Kind::Close:
            // The " empty" marker keeps a close with no payload apart from a close that carries
            // code 1005 in its payload.
            return "close " + std::to_string(ev.closeCode) + (ev.emptyClose ? " empty" : "") + " " +
                   body(ev.control);
        case Kind::Fail:
            // The table uses sendCode 0 with an empty reason for failures where no close code is
            // expected, such as unmasked frames and negative lengths.
            return "fail send=" + std::to_string(ev.sendCode) + " \"" + ev.sendReason +
                   "\" error=\"" + ev.error + "\"";
    }
    return "?";
}

// Expected events are built as real ReadEvents and passed through describe, so expected and actual
// text share one format. The Payload is created with exactly p.size() bytes, filled, and only then
// given its size.
std::string msg(std::uint8_t op, std::string_view p) {
    ReadEvent ev;
    ev.kind = Kind::Message;
    ev.opcode = op;
    PayloadRef ref(Payload::create(p.size()));
    std::memcpy(ref->data(), p.data(), p.size());
    ref->setSize(p.size());
    ev.message = std::move(ref);
    return describe(ev);
}
// A message event with no payload attached, as the reader gives when payloads are not kept.
std::string nullMsg(std::uint8_t op) {
    ReadEvent ev;
    ev.kind = Kind::Message;
    ev.opcode = op;
    return describe(ev);
}
// Expected ping event carrying `p` as its control payload.
std::string ping(std::string p) {
    ReadEvent ev;
    ev.kind = Kind::Ping;
    ev.control = std::move(p);
    return describe(ev);
}
// Expected close event with the given code and reason text, without the empty marker.
std::string closeEv(std::uint16_t code, std::string reason) {
    ReadEvent ev;
    ev.kind = Kind::Close;
    ev.closeCode = code;
    ev.control = std::move(reason);
    return describe(ev);
}
// The event for a close frame with an empty payload: code 1005 with the emptyClose flag and no
// reason text.
std::string emptyCloseEv() {
    ReadEvent ev;
    ev.kind = Kind::Close;
    ev.closeCode = 1005;
    ev.emptyClose = true;
    return describe(ev);
}
// Expected failure event. The close to send (code and reason) and the logged error text are kept
// apart.
std::string failEv(std::uint16_t sendCode, std::string reason, std::string error) {
    ReadEvent ev;
    ev.kind = Kind::Fail;
    ev.sendCode = sendCode;
    ev.sendReason = std::move(reason);
    ev.error = std::move(error);
    return describe(ev);
}
// A protocol error the layer answers with close 1002 and `reason`.
std::string protocolFail(const std::string& reason, std::string_view prefix) {
    // The reason text appears twice. It is sent in the close, and it is logged after the prefix
    // that names the reader's state.
    return failEv(1002, reason, std::string(prefix) + reason);
}
// A breach inside a control frame.
std::string controlFail(const std::string& opName, const std::string& reason,
                        std::string_view prefix) {
    // The logged error wraps the reason with the control opcode's name, for example "opPing". The
    // reason sent in the close stays bare.
    return failEv(1002, reason,
                  std::string(prefix) + "failed to handle control frame " + opName + ": " + reason);
}

// Prefixes of the logged error. kGet applies while no data message is in progress and kIn applies
// inside one; the reader's prefix() switches between them.
constexpr std::string_view kGet = "failed to get reader: ";
constexpr std::string_view kIn = "failed to read: ";

// Feeds `input` in pieces of `step` bytes (0: whole) and collects every event
// up to and including the first failure; input left unread after it goes to `rest`.
std::vector<std::string> run(FrameReader& r, std::string_view input, std::size_t step,
                             std::string* rest = nullptr) {
    std::vector<std::string> out;
    // The string's chars are read as unsigned bytes, because FrameReader::next takes a byte span.
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
    // A step of 0 means "all at once". Taking the max with 1 keeps the step positive even for an
    // empty input.
    if (step == 0) step = std::max<std::size_t>(input.size(), 1);
    for (std::size_t at = 0; at < input.size(); at += step) {
        const std::size_t n = std::min(step, input.size() - at);
        std::span<const std::uint8_t> in(data + at, n);
        // next() shrinks `in` as it consumes, so it is called repeatedly on the same piece. One
        // piece can yield several events; SeveralMessagesInOneInput gives four from a single
        // piece.
        for (;;) {
            ReadEvent ev = r.next(in);
            if (ev.kind == Kind::NeedMore) {
                // NeedMore must mean that the piece was used up, with any partial header or
                // payload held inside the reader. A reader that returns NeedMore with bytes left
                // over would drop them when the next piece arrives.
                EXPECT_TRUE(in.empty()) << "NeedMore with " << in.size() << " bytes unread";
                break;
            }
            out.push_back(describe(ev));
            if (ev.kind == Kind::Fail) {
                // at + n - in.size() is the offset of the first byte not consumed. For example,
                // with step 1 and a failure on the byte at index k, the rest starts at k + 1.
                if (rest) *rest = std::string(input.substr(at + n - in.size()));
                return out;
            }
        }
    }
    // No failure occurred, so no input was left unread.
    if (rest) rest->clear();
    return out;
}

// Runs a fresh reader with the same limit the table's size cases assume: 32768 payload bytes are
// admitted and 32769 are refused.
std::vector<std::string> run(std::string_view input, std::size_t step, bool keep = true) {
    FrameReader r(kMaxMessage);
    r.keepPayloads(keep);
    return run(r, input, step);
}

// ---- the table ------------------------------------------------------------------

struct Case {
    // Used as the gtest parameter name, so it must stay unique and contain only letters and
    // digits.
    std::string name;
    std::string input;
    std::vector<std::string> events;
    // When false, the reader counts messages but reports them with null payloads.
    bool keep = true;
};

// The rsv bits print as three booleans, first to third. Setting 0x40 makes only the first true.
const std::string kRsv1 = "received header with unexpected rsv bits set: true:false:false";
// The limit text names the first byte count that is over the limit: one past the 32768 that is
// still delivered.
const std::string kTooBig = "read limited at 32769 bytes";
const std::string kContFirst = "received continuation frame without text or binary frame";
const std::string kUnfinished = "received new data message without finishing the previous message";
const std::string kFragCtl = "received fragmented control frame";
const std::string kUnmasked = "received unmasked frame from client";
// `q` is the payload as the reader quotes it, not the raw byte. For example, byte 3 is passed as
// "\"\\x03\"".
std::string closeTooSmall(std::string_view q) {
    return "received invalid close payload: close payload " + std::string(q) +
           " too small, cannot even contain the 2 byte status code";
}
// The invalid code's name, as given by statusName, is appended to this prefix.
const std::string kBadCode = "received invalid close payload: invalid status code ";

// Each case is run twice, once whole and once one byte at a time. Expected events list everything
// up to and including the first failure; events after a failure never appear.
std::vector<Case> cases() {
    // A non-final frame. It starts or continues a fragmented message.
    const FrameSpec more{.fin = false};
    std::vector<Case> c = {
        // Messages.
        {"MaskedText", frame(kText, "hello"), {msg(kText, "hello")}},
        {"MaskedBinary",
         frame(kBinary, std::string("\0\xff\x01", 3)),
         {msg(kBinary, std::string("\0\xff\x01", 3))}},
        {"EmptyMessage", frame(kBinary, ""), {msg(kBinary, "")}},
        {"Length125", frame(kText, bytes(125)), {msg(kText, bytes(125))}},
        {"Length16Bit", frame(kBinary, bytes(126)), {msg(kBinary, bytes(126))}},
        {"Length16BitForSmall", frame(kText, "abc", {.len = Len::Bits16}), {msg(kText, "abc")}},
        {"Length64Bit",
         frame(kBinary, bytes(300), {.len = Len::Bits64}),
         {msg(kBinary, bytes(300))}},
        {"SeveralMessagesInOneInput",
         cat({frame(kText, "one"), frame(kPing, "p"), frame(kBinary, "two"), frame(kText, "")}),
         {msg(kText, "one"), ping("p"), msg(kBinary, "two"), msg(kText, "")}},
        {"Fragmented",
         cat({frame(kText, "ab", more), frame(kContinuation, "cd", more),
              frame(kContinuation, "ef")}),
         {msg(kText, "abcdef")}},
        {"FragmentedBeyondFirstFrameSize",
         cat({frame(kText, std::string(20, 'a'), more),
              frame(kContinuation, std::string(20, 'b'))}),
         {msg(kText, std::string(20, 'a') + std::string(20, 'b'))}},
        {"FragmentedKeepsFirstOpcode",
         cat({frame(kBinary, "ab", more), frame(kContinuation, "")}),
         {msg(kBinary, "ab")}},
        {"ControlFramesBetweenFragments",
         cat({frame(kText, "ab", more), frame(kPing, "x"), frame(kContinuation, "cd", more),
              frame(kPong, "ignored"), frame(kPing, ""), frame(kContinuation, "ef")}),
         {ping("x"), ping(""), msg(kText, "abcdef")}},
        {"CloseBetweenFragments",
         cat({frame(kText, "ab", more), frame(kClose, code2(1000) + "bye")}),
         {closeEv(1000, "bye")}},
        {"Ping125", frame(kPing, bytes(125)), {ping(bytes(125))}},
        {"PongIgnored", cat({frame(kPong, "zz"), frame(kText, "t")}), {msg(kText, "t")}},

        // The size limit counts payload bytes across the message's frames.
        {"Limit32768Delivered", frame(kBinary, bytes(32768)), {msg(kBinary, bytes(32768))}},
        {"Limit32768InFourFrames",
         cat({frame(kBinary, bytes(8192), more), frame(kContinuation, bytes(8192, 'b'), more),
              frame(kContinuation, bytes(8192, 'c'), more),
              frame(kContinuation, bytes(8192, 'd'))}),
         {msg(kBinary, bytes(8192) + bytes(8192, 'b') + bytes(8192, 'c') + bytes(8192, 'd'))}},
        {"Limit32769Refused",
         frame(kBinary, bytes(32769)),
         {failEv(1009, kTooBig, std::string(kIn) + kTooBig)}},
        {"Limit40000InFourFramesRefused",
         cat({frame(kText, bytes(10000), more), frame(kContinuation, bytes(10000), more),
              frame(kContinuation, bytes(10000), more), frame(kContinuation, bytes(10000))}),
         {failEv(1009, kTooBig, std::string(kIn) + kTooBig)}},
        {"LimitCountsAfreshPerMessage",
         cat({frame(kBinary, bytes(32768)), frame(kText, bytes(32768, 'k'))}),
         {msg(kBinary, bytes(32768)), msg(kText, bytes(32768, 'k'))}},
        {"DeclaredHugeLengthAloneDoesNotRefuse",
         frame(kBinary, bytes(1000), {.declared = std::uint64_t{1} << 40}),
         {}},
        {"Declared64BitLengthRefusedOnceBytesArrive",
         frame(kBinary, bytes(32769), {.declared = 70000}),
         {failEv(1009, kTooBig, std::string(kIn) + kTooBig)}},
        {"ControlFramesDoNotCount",
         cat({frame(kBinary, bytes(30000), more), frame(kPing, bytes(125)),
              frame(kContinuation, bytes(2768))}),
         {ping(bytes(125)), msg(kBinary, bytes(30000) + bytes(2768))}},
        {"NotKeptStillCounted",
         cat({frame(kText, bytes(32768)), frame(kBinary, bytes(32769))}),
         {nullMsg(kText), failEv(1009, kTooBig, std::string(kIn) + kTooBig)},
         false},

        // Header checks, in their order: length sign, rsv, mask, opcode, control rules.
        {"Rsv1", frame(kText, "x", {.rsv = 0x40}), {protocolFail(kRsv1, kGet)}},
        {"Rsv2",
         frame(kText, "x", {.rsv = 0x20}),
         {protocolFail("received header with unexpected rsv bits set: false:true:false", kGet)}},
        {"Rsv3OnPing",
         frame(kPing, "x", {.rsv = 0x10}),
         {protocolFail("received header with unexpected rsv bits set: false:false:true", kGet)}},
        {"AllRsvInsideMessage",
         cat({frame(kText, "a", more), frame(kContinuation, "b", {.rsv = 0x70})}),
         {protocolFail("received header with unexpected rsv bits set: true:true:true", kIn)}},
        {"RsvBeforeMask",
         frame(kText, "x", {.rsv = 0x40, .masked = false}),
         {protocolFail(kRsv1, kGet)}},
        {"Opcode3", frame(3, "x"), {protocolFail("received unknown opcode opcode(3)", kGet)}},
        {"Opcode11", frame(11, ""), {protocolFail("received unknown opcode opcode(11)", kGet)}},
        {"Opcode15InsideMessage",
         cat({frame(kText, "a", more), frame(15, "")}),
         {protocolFail("received unknown opcode opcode(15)", kIn)}},
        {"MaskBeforeOpcode",
         frame(3, "x", {.masked = false}),
         {failEv(0, "", std::string(kGet) + kUnmasked)}},
        {"Unmasked",
         frame(kText, "hi", {.masked = false}),
         {failEv(0, "", std::string(kGet) + kUnmasked)}},
        {"UnmaskedContinuation",
         cat({frame(kText, "a", more), frame(kContinuation, "b", {.masked = false})}),
         {failEv(0, "", std::string(kIn) + kUnmasked)}},
        {"NegativeLength",
         frame(kBinary, "", {.declared = ~std::uint64_t{0}}),
         {failEv(0, "",
                 std::string(kGet) +
                     "failed to read frame header: received negative payload length: -1")}},
        {"NegativeLengthBeforeRsvAndMask",
         frame(kBinary, "", {.rsv = 0x40, .masked = false, .declared = std::uint64_t{1} << 63}),
         {failEv(0, "",
                 std::string(kGet) +
                     "failed to read frame header: received negative payload length: "
                     "-9223372036854775808")}},
        {"PingLength126",
         frame(kPing, bytes(126)),
         {controlFail("opPing", "received control frame payload with invalid length: 126", kGet)}},
        {"CloseLength64Bit",
         frame(kClose, "", {.declared = 70000}),
         {controlFail("opClose", "received control frame payload with invalid length: 70000",
                      kGet)}},
        {"PingNotFinal",
         frame(kPing, "x", {.fin = false}),
         {controlFail("opPing", kFragCtl, kGet)}},
        {"PongNotFinalInsideMessage",
         cat({frame(kBinary, "a", more), frame(kPong, "", more)}),
         {controlFail("opPong", kFragCtl, kIn)}},

        // Data frame order.
        {"ContinuationFirst", frame(kContinuation, "x"), {protocolFail(kContFirst, kGet)}},
        {"ContinuationAfterWholeMessage",
         cat({frame(kText, "a"), frame(kContinuation, "b")}),
         {msg(kText, "a"), protocolFail(kContFirst, kGet)}},
        {"NewMessageWhileOneInProgress",
         cat({frame(kText, "a", more), frame(kBinary, "b")}),
         {protocolFail(kUnfinished, kIn)}},

        // Close payloads.
        {"CloseEmpty", frame(kClose, ""), {emptyCloseEv()}},
        {"CloseCodeOnly", frame(kClose, code2(1000)), {closeEv(1000, "")}},
        {"CloseReasonUnchecked",
         frame(kClose, code2(4000) + "\xff\x01\"x"),
         {closeEv(4000, "\xff\x01\"x")}},
        {"CloseOneByte",
         frame(kClose, "A"),
         {controlFail("opClose", closeTooSmall("\"A\""), kGet)}},
        {"CloseOneControlByte",
         frame(kClose, "\x03"),
         {controlFail("opClose", closeTooSmall("\"\\x03\""), kGet)}},
        {"CloseOneQuoteInsideMessage",
         cat({frame(kText, "a", more), frame(kClose, "\"")}),
         {controlFail("opClose", closeTooSmall("\"\\\"\""), kIn)}},
    };
    // RFC 6455 7.4: codes a peer may put in a close frame, and the ones it may not.
    for (unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1008u, 1009u, 1010u, 1011u, 1012u,
                          1013u, 1014u, 3000u, 4999u}) {
        // Each valid code arrives with reason "r" and must come back as a close event carrying the
        // same code.
        c.push_back({"CloseCodeValid" + std::to_string(code),
                     frame(kClose, code2(code) + "r"),
                     {closeEv(static_cast<std::uint16_t>(code), "r")}});
    }
    // Each invalid code pairs with the name statusName gives it, including the lowercase 1004
    // entry, because the reader's error text embeds that name.
    const std::pair<unsigned, const char*> invalid[] = {
        {0, "StatusCode(0)"},         {999, "StatusCode(999)"},        {1004, "statusReserved"},
        {1005, "StatusNoStatusRcvd"}, {1006, "StatusAbnormalClosure"}, {1015, "StatusTLSHandshake"},
        {1016, "StatusCode(1016)"},   {2999, "StatusCode(2999)"},      {5000, "StatusCode(5000)"},
        {65535, "StatusCode(65535)"},
    };
    // Each invalid code must fail as a control-frame error with close 1002, before any close event
    // is produced.
    for (const auto& [code, name] : invalid) {
        c.push_back({"CloseCodeInvalid" + std::to_string(code),
                     frame(kClose, code2(code) + "why"),
                     {controlFail("opClose", kBadCode + name, kGet)}});
    }
    return c;
}

// gtest prints the parameter through this overload, so a failing case shows its name instead of a
// dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Becomes the suffix of each test name, for example Frame/FrameReaderTable.Whole/MaskedText.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class FrameReaderTable : public testing::TestWithParam<Case> {};

// The whole input is given in one piece, which exercises decoding several frames from one buffer.
TEST_P(FrameReaderTable, Whole) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.input, 0, c.keep), c.events);
}

// One byte per piece, which cuts every header, length, mask key and payload at each possible
// point.
TEST_P(FrameReaderTable, ByteByByte) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.input, 1, c.keep), c.events);
}

// cases() runs once, when the tests are registered. Every row is then run by both tests.
INSTANTIATE_TEST_SUITE_P(Frame, FrameReaderTable, testing::ValuesIn(cases()), caseName);

// ---- around the table -------------------------------------------------------------

TEST(FrameReader, PrefixFollowsMessageState) {
    // The prefix is kIn only while a fragmented data message is open. It returns to kGet once the
    // final continuation completes the message.
    FrameReader r(kMaxMessage);
    EXPECT_EQ(r.prefix(), kGet);
    run(r, frame(kText, "a", {.fin = false}), 0);
    EXPECT_EQ(r.prefix(), kIn);
    run(r, frame(kContinuation, "b"), 0);
    EXPECT_EQ(r.prefix(), kGet);
}

// Where the stream ended decides the text (the cause inside a message may be
// "EOF" or "unexpected EOF"; a failed stream carries the transport's own text).
TEST(FrameReader, StreamEndErrors) {
    // `accepted` lists every text allowed for a row, because at some cut points both "EOF" and
    // "unexpected EOF" are acceptable.
    struct Row {
        const char* where;
        std::string fed;
        bool eof;
        std::vector<std::string> accepted;
    };
    const FrameSpec more{.fin = false};
    // A masked frame with a 6-byte payload has 2 header bytes and a 4-byte key. The first 8 bytes
    // therefore end 2 bytes into the payload, with 4 still missing.
    const std::string half = frame(kBinary, "abcdef").substr(0, 8);
    const Row rows[] = {
        {"fresh", "", true, {"failed to get reader: failed to read frame header: EOF"}},
        {"after a message",
         frame(kText, "m"),
         true,
         {"failed to get reader: failed to read frame header: EOF"}},
        {"after a pong",
         frame(kPong, "p"),
         true,
         {"failed to get reader: failed to read frame header: EOF"}},
        {"reset between messages",
         frame(kText, "m"),
         false,
         {"failed to get reader: failed to read frame header: connection reset by peer"}},
        {"between fragments",
         frame(kText, "ab", more),
         true,
         {"failed to read: failed to read frame header: EOF",
          "failed to read: failed to read frame header: unexpected EOF"}},
        {"in a first frame's payload",
         half,
         true,
         {"failed to read: failed to read frame payload: EOF",
          "failed to read: failed to read frame payload: unexpected EOF"}},
        {"in a later frame's header",
         frame(kText, "ab", more) + frame(kContinuation, "cd").substr(0, 3),
         true,
         {"failed to read: failed to read frame header: EOF",
          "failed to read: failed to read frame header: unexpected EOF"}},
        {"reset in a payload",
         half,
         false,
         {"failed to read: failed to read frame payload: connection reset by peer"}},
        {"in a ping's payload",
         frame(kPing, "abcdef").substr(0, 8),
         true,
         {"failed to get reader: failed to handle control frame opPing: failed to read frame "
          "payload: unexpected EOF",
          "failed to get reader: failed to handle control frame opPing: failed to read frame "
          "payload: EOF"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        FrameReader r(kMaxMessage);
        run(r, row.fed, 0);
        // With eof false, the given transport text becomes the cause in place of EOF. The rows
        // show this between messages and inside a payload.
        const std::string got = r.streamEndError(row.eof, "connection reset by peer");
        // Passes if the text produced matches any accepted alternative; the text itself is printed
        // on mismatch.
        EXPECT_NE(std::find(row.accepted.begin(), row.accepted.end(), got), row.accepted.end())
            << got;
    }
}

// A backend's stream: whole frames of every length form, many in one read,
// decoded in one step (FrameReader::nextWhole), and the same frames split
// across reads at every kind of boundary, which take the general path for the
// frame that is cut and the quick one again after it. Fragments, a ping and
// the longer length forms sit between them, so that each path hands over to
// the other in the middle of a stream.
TEST(FrameReader, ManyFramesInOneReadOrSplitAcrossReads) {
    std::string input;
    std::vector<std::string> want;
    // The lengths sit on both sides of the one-byte and 16-bit length forms (125, 126, 127) and
    // reach the 32768 limit. Odd sizes go out as text and even sizes as binary, so both opcodes
    // pass through each path.
    for (std::size_t n : {0, 1, 7, 8, 9, 125, 126, 127, 1000, 4096, 4097, 32768}) {
        const std::string p = bytes(n, static_cast<char>('a' + n % 7));
        const std::uint8_t op = n % 2 ? kText : kBinary;
        input += frame(op, p);
        want.push_back(msg(op, p));
        // After the 9-byte message, a fragmented binary message with a ping inside is added. The
        // ping is reported before the message it interrupts.
        if (n == 9) {
            input += frame(kBinary, "fir", {.fin = false}) + frame(kPing, "p") +
                     frame(kContinuation, "st");
            want.push_back(ping("p"));
            want.push_back(msg(kBinary, "first"));
        }
        if (n == 126) {  // longer length forms than needed
            input += frame(kText, "sixty-four", {.len = Len::Bits64}) +
                     frame(kBinary, "sixteen", {.len = Len::Bits16});
            want.push_back(msg(kText, "sixty-four"));
            want.push_back(msg(kBinary, "sixteen"));
        }
    }
    // Steps of varied sizes cut frames at headers, inside extended lengths and inside payloads.
    // Every step must yield the same events as the whole input.
    for (std::size_t step : {0, 1, 2, 5, 7, 64, 1000, 4099}) {
        SCOPED_TRACE("step " + std::to_string(step));
        EXPECT_EQ(run(input, step), want);
    }
    // Split right after a 126 length byte: the 16-bit length is not in yet.
    const std::string f = frame(kBinary, bytes(300));
    FrameReader r(kMaxMessage);
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(f.data()), 2);
    PayloadRef p;
    // Two bytes hold the first header byte and a length byte that announces a 16-bit length still
    // missing. nextWhole must refuse, leaving the span untouched.
    EXPECT_FALSE(r.nextWhole(in, p));
    EXPECT_EQ(in.size(), 2u);  // nothing consumed
    // Nothing was consumed, so feeding the full frame from its first byte to the same reader is
    // correct, and it still delivers the message.
    EXPECT_EQ(run(r, f, 2), std::vector<std::string>{msg(kBinary, bytes(300))});
}

// The server's frame of a relayed payload: binary, FIN, the shortest length form.
std::string serverFrame(std::string_view p) {
    // An unmasked frame. Payloads up to 125 bytes take one length byte; longer ones take the 126
    // marker and a 16-bit length, high byte first. For example, 4096 bytes give the length bytes
    // 0x10, 0x00.
    std::string f(1, char(0x82));
    if (p.size() <= 125) {
        f += static_cast<char>(p.size());
    } else {
        f += {char(126), static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xff)};
    }
    return f + std::string(p);
}

// A backend's whole frames decoded straight into one run of server frames
// (nextRun): the run holds the payloads sent, sealed as binary frames back to
// back behind the optional lead, with each frame's end; it stops at the first
// frame it may not take (or at its bounds) with that frame unread, and the
// general path then reads the rest as a reader that never took the run would.
TEST(FrameReader, RunOfWholeFramesAsServerFrames) {
    struct Row {
        std::string name{};
        // Each payload is framed as a client frame, alternating binary and text. The run still
        // seals every one as binary, because nextRun is given kBinary.
        std::vector<std::string> payloads{};  // the frames taken into the run
        std::string rest{};                   // what follows them in the input
        std::size_t maxFrames = SIZE_MAX;
        std::string lead{};     // a sealed payload that goes first, when not empty
        std::size_t extra = 0;  // frames of the input past maxFrames or the byte bound
    };
    // The lengths run up to the 16-bit form, ending at 4096. The first row then appends a
    // 4097-byte frame that the run must leave unread.
    std::vector<std::string> lengths;
    for (std::size_t n : {0, 1, 7, 8, 15, 16, 17, 31, 125, 126, 127, 4096})
        lengths.push_back(bytes(n, static_cast<char>('a' + n % 5)));
    // A payload of 4096 bytes. Fifteen frames of it fit under 65536 bytes and sixteen do not,
    // whether counted as 4100-byte server frames or 4104-byte client frames.
    const std::string big(4096, 'q');
    std::vector<Row> rows = {
        {.name = "every length form up to the run's frame bound, then one past it",
         .payloads = lengths,
         .rest = frame(kBinary, bytes(4097))},
        {.name = "stops at a ping",
         .payloads = {"ab", "cd"},
         .rest = frame(kPing, "p") + frame(kText, "after")},
        {.name = "stops at a fragment",
         .payloads = {"ab"},
         .rest = frame(kText, "fr", {.fin = false}) + frame(kContinuation, "ag")},
        {.name = "stops at the 64-bit length form",
         .payloads = {"x"},
         .rest = frame(kText, "y", {.len = Len::Bits64})},
        {.name = "stops at a frame cut by the read",
         .payloads = {"one", "two"},
         .rest = frame(kText, "three").substr(0, 5)},
        {.name = "stops at an unmasked frame",
         .payloads = {"m"},
         .rest = frame(kText, "u", {.masked = false})},
        {.name = "at most maxFrames", .payloads = {"1", "2"}, .maxFrames = 2, .extra = 3},
        {.name = "a lead goes first and counts as a message",
         .payloads = {"x", "y"},
         .maxFrames = 3,
         .lead = "lead"},
        {.name = "at most 64 KiB of frames",
         .payloads = std::vector<std::string>(15, big),
         .extra = 2},
        {.name = "nothing to take", .rest = frame(kPing, "p")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string input, want, extra;
        for (std::size_t i = 0; i < row.payloads.size(); ++i)
            input += frame(i % 2 ? kText : kBinary, row.payloads[i]);
        // The extra frames repeat the last payload taken. They differ from taken frames only in
        // their position, so the stop must come from maxFrames or the byte bound.
        for (std::size_t i = 0; i < row.extra; ++i)
            extra += frame(kBinary, row.payloads.empty() ? "e" : row.payloads.back());
        input += extra + row.rest;
        FrameReader r(kMaxMessage);
        PayloadRef lead;
        // The lead is sealed before it is passed in. The run places its frame ahead of the frames
        // decoded from the input.
        if (!row.lead.empty()) {
            lead.reset(Payload::create(row.lead.size()));
            std::memcpy(lead->data(), row.lead.data(), row.lead.size());
            lead->setSize(row.lead.size());
            lead->sealFrame(kBinary);
        }
        std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(input.data()),
                                         input.size());
        SealedRun got;
        // The lead counts toward maxFrames, so one is subtracted. With maxFrames 3 and a lead, two
        // input frames are taken.
        const bool took = r.nextRun(in, row.maxFrames - (lead ? 1 : 0), kBinary, lead.get(), got);
        // A run is reported only when at least one input frame was taken. In the "nothing to take"
        // row, the ping leaves the run empty.
        ASSERT_EQ(took, !row.payloads.empty());
        // The run consumes exactly the frames it took. The extra frames and the rest stay in the
        // span.
        EXPECT_EQ(in.size(), extra.size() + row.rest.size());
        // frames() counts input frames read, so the lead does not add to it.
        EXPECT_EQ(r.frames(), row.payloads.size());
        if (took) {
            std::vector<std::string> msgs;
            if (lead) msgs.push_back(row.lead);
            msgs.insert(msgs.end(), row.payloads.begin(), row.payloads.end());
            ASSERT_EQ(got.messages, msgs.size());
            std::uint64_t payloadBytes = 0;
            for (std::size_t i = 0; i < msgs.size(); ++i) {
                want += serverFrame(msgs[i]);
                // ends[i] is the cumulative end of message i in the buffer. For example, a lead
                // "lead" ends at 6 and the next message "x" ends at 9.
                EXPECT_EQ(got.ends[i], want.size()) << "message " << i;
                payloadBytes += msgs[i].size();
            }
            // Only payload bytes are summed here; server frame headers are left out.
            EXPECT_EQ(got.payloadBytes, payloadBytes);
            EXPECT_EQ(std::string(got.buf->view()), want);
        }
        // The rest reads as it reads on its own.
        FrameReader fresh(kMaxMessage);
        const std::string left = extra + row.rest;
        // Reading what is left must give what a reader that never took the run would give,
        // including any failure. This shows nextRun left no state behind.
        EXPECT_EQ(run(r, left, 0), run(fresh, left, 0));
    }
    // Only between messages: inside a fragmented one, a whole frame is an error
    // the general path reports.
    FrameReader r(kMaxMessage);
    // The reader is now inside an unfinished text message. Any whole data frame here must go to
    // the general path, so nextRun returns false and consumes nothing.
    run(r, frame(kText, "a", {.fin = false}), 0);
    const std::string f = frame(kText, "b");
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
    SealedRun got;
    EXPECT_FALSE(r.nextRun(in, SIZE_MAX, kBinary, nullptr, got));
    EXPECT_EQ(in.size(), f.size());
}

// keepPayloads(false): messages are counted, never held.
TEST(FrameReader, PayloadsNotKeptComeOutNull) {
    FrameReader r(kMaxMessage);
    r.keepPayloads(false);
    // The fragments are fed one byte at a time. Only the opcode of the first frame survives, with
    // a null payload.
    EXPECT_EQ(run(r, cat({frame(kBinary, "ab", {.fin = false}), frame(kContinuation, "cd")}), 1),
              std::vector<std::string>{nullMsg(kBinary)});
    // Switching back to keeping payloads affects the next message on the same reader.
    r.keepPayloads(true);
    EXPECT_EQ(run(r, frame(kText, "kept"), 0), std::vector<std::string>{msg(kText, "kept")});
}

// A run of frames that complete no event (pongs, non-final fragments) stops at
// the caller's frame bound with the rest unread, so that a reader that bounds
// its work per turn can stop between them; the message still completes later.
TEST(FrameReader, StopsAfterMaxFramesWithoutAnEvent) {
    FrameReader r(kMaxMessage);
    // The input holds twelve frames: a non-final text "a", five pairs of an empty pong and an
    // empty non-final continuation, then a final continuation "z".
    std::string input = frame(kText, "a", {.fin = false});
    for (int i = 0; i < 5; ++i)
        input += frame(kPong, "") + frame(kContinuation, "", {.fin = false});
    input += frame(kContinuation, "z");
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
    std::span<const std::uint8_t> in(data, input.size());
    std::vector<std::string> events;
    int stops = 0;
    const std::uint64_t before = r.frames();
    while (!in.empty()) {
        const std::size_t left = in.size();
        // At most four frames per call. Calls that end on a pong or a non-final fragment return
        // NeedMore with input left.
        ReadEvent ev = r.next(in, 4);
        ASSERT_LT(in.size(), left);  // every call makes progress
        if (ev.kind == Kind::NeedMore) {
            ++stops;
        } else {
            events.push_back(describe(ev));
        }
    }
    EXPECT_EQ(r.frames() - before, 12u);
    // Frames 1 to 4 and 5 to 8 each end in NeedMore. The third call reads frames 9 to 12 and
    // returns the message, after which the span is empty.
    EXPECT_EQ(stops, 2);  // after frames 4 and 8; the twelfth completes the message
    EXPECT_EQ(events, std::vector<std::string>{msg(kText, "az")});
}

// A connection lets its reader go whenever it says it is at rest and makes a
// fresh one for the next input. Fed one byte at a time, a reader replaced at
// every such point yields what one kept throughout yields, and it is at rest
// exactly between messages (not between the fragments of one, not once failed).
TEST(FrameReader, AtRestOnlyBetweenMessages) {
    const std::string text = frame(kText, "hello");
    const std::string fragmented =
        frame(kBinary, "ab", {.fin = false}) + frame(kPing, "p") + frame(kContinuation, "cd");
    const std::string pong = frame(kPong, "");
    const std::string empty = frame(kText, "");
    const std::string input = text + fragmented + pong + empty;
    FrameReader kept(kMaxMessage);
    // An optional lets the reader be destroyed and rebuilt in place at each rest point.
    std::optional<FrameReader> replaced(std::in_place, kMaxMessage);
    EXPECT_TRUE(replaced->atRest());
    std::vector<std::string> keptEvents, replacedEvents;
    std::vector<std::size_t> rests;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto* byte = reinterpret_cast<const std::uint8_t*>(input.data()) + i;
        // Two spans over the same byte, because each reader consumes its own copy.
        std::span<const std::uint8_t> a(byte, 1), b(byte, 1);
        if (ReadEvent ev = kept.next(a); ev.kind != Kind::NeedMore)
            keptEvents.push_back(describe(ev));
        if (ReadEvent ev = replaced->next(b); ev.kind != Kind::NeedMore)
            replacedEvents.push_back(describe(ev));
        // Rest points are checked after every byte. For the fragmented message, none may occur
        // between "ab", the ping and "cd", or the replacement would lose the open message.
        if (replaced->atRest()) {
            rests.push_back(i + 1);
            replaced.emplace(kMaxMessage);
        }
    }
    EXPECT_EQ(replacedEvents, keptEvents);
    EXPECT_EQ(keptEvents.size(), 4u);  // two messages, the ping, the empty message
    const std::size_t afterText = text.size(), afterFragmented = afterText + fragmented.size();
    EXPECT_EQ(rests, (std::vector<std::size_t>{afterText, afterFragmented,
                                               afterFragmented + pong.size(), input.size()}));

    FrameReader failed(kMaxMessage);
    // Setting rsv 0x40 makes the first frame fail at its header.
    const std::string bad = frame(kText, "x", {.rsv = 0x40});
    auto in = std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
    EXPECT_EQ(failed.next(in).kind, Kind::Fail);
    EXPECT_FALSE(failed.atRest());
    // Entering the close wait does not restore the at-rest state.
    failed.recoverForDrain();
    EXPECT_FALSE(failed.atRest());  // the close wait's mode is not a fresh reader's
}

// After the layer's own close, the close wait reads on: the rest of the
// offending frame is skipped, data frames are dropped without message rules or
// size limit, and control frames are still handled.
TEST(FrameReader, RecoverForDrain) {
    const FrameSpec more{.fin = false};
    // Outside the close wait, each of these frames would break a rule: an orphan continuation, a
    // 40000-byte message over the limit, and a new message while one is open. While draining they
    // produce nothing, and only the ping and the close are reported.
    const std::string tail =
        cat({frame(kContinuation, "orphan"), frame(kText, bytes(40000)), frame(kText, "x", more),
             frame(kBinary, "y"), frame(kPing, "pp"), frame(kClose, code2(1002) + "back")});
    const std::vector<std::string> drained = {ping("pp"), closeEv(1002, "back")};
    // Most offending frames carry payload bytes after the header, so the drain must skip the rest
    // of the frame it failed on. The rsv row fails inside an open message.
    const std::pair<const char*, std::string> rows[] = {
        {"size limit", frame(kBinary, bytes(32800))},
        {"unknown opcode", frame(3, bytes(200))},
        {"control too long", frame(kPing, bytes(126))},
        {"unmasked", frame(kText, bytes(50), {.masked = false})},
        {"continuation first", frame(kContinuation, "abc")},
        {"rsv inside a message",
         frame(kText, "a", more) + frame(kContinuation, "bcd", {.rsv = 0x40})},
        {"bad close code", frame(kClose, code2(1005))},
    };
    for (const auto& [name, offending] : rows) {
        SCOPED_TRACE(name);
        for (std::size_t step : {0u, 1u}) {
            FrameReader r(kMaxMessage);
            std::string rest;
            // `rest` receives the bytes after the point of failure, whether the input came whole
            // or one byte at a time.
            const auto first = run(r, offending + tail, step, &rest);
            ASSERT_FALSE(first.empty());
            // The last event must be the failure, because run stops collecting there.
            ASSERT_EQ(first.back().rfind("fail", 0), 0u) << first.back();
            ASSERT_TRUE(r.recoverForDrain());
            // The same reader resumes on the bytes left after the failure and reports only the
            // control frames of the tail.
            EXPECT_EQ(run(r, rest, step), drained);
        }
    }
    // A message in progress when the close wait begins is dropped with the rest.
    FrameReader r(kMaxMessage);
    const std::string cut = frame(kContinuation, "0123456789");
    // Nine bytes of the continuation are 2 header bytes, 4 key bytes and 3 of its 10 payload
    // bytes. No event comes out, and the reader is left mid-frame.
    EXPECT_TRUE(run(r, frame(kText, "ab", more) + cut.substr(0, 9), 0).empty());
    ASSERT_TRUE(r.recoverForDrain());
    // The remaining 7 payload bytes are skipped and the open message is dropped. The tail then
    // drains as before.
    EXPECT_EQ(run(r, cut.substr(9) + tail, 1), drained);
    // Header, mask and control rules still hold while draining.
    FrameReader strict(kMaxMessage);
    // A fresh reader can also enter the close wait. The fragmented-control rule still fails it
    // with the kGet prefix.
    ASSERT_TRUE(strict.recoverForDrain());
    EXPECT_EQ(run(strict, frame(kPing, "x", {.fin = false}), 0),
              std::vector<std::string>{controlFail("opPing", kFragCtl, kGet)});
}

TEST(FrameReader, RecoverForDrainAfterNegativeLengthIsLost) {
    FrameReader r(kMaxMessage);
    // A length with its top bit set is refused at the header. The single event is that failure.
    const auto ev = run(r, frame(kBinary, "", {.declared = ~std::uint64_t{0}}), 0);
    ASSERT_EQ(ev.size(), 1u);
    // After this failure, the reader reports that it cannot enter the close wait.
    EXPECT_FALSE(r.recoverForDrain());
}

// ---- helpers ------------------------------------------------------------------

TEST(FrameNames, StatusName) {
    // The named codes run from 1000 to 1015, with 1004 spelled in lowercase. Every other value, at
    // either end of the range, prints as StatusCode(n).
    const std::pair<unsigned, const char*> rows[] = {
        {1000, "StatusNormalClosure"},
        {1001, "StatusGoingAway"},
        {1002, "StatusProtocolError"},
        {1003, "StatusUnsupportedData"},
        {1004, "statusReserved"},
        {1005, "StatusNoStatusRcvd"},
        {1006, "StatusAbnormalClosure"},
        {1007, "StatusInvalidFramePayloadData"},
        {1008, "StatusPolicyViolation"},
        {1009, "StatusMessageTooBig"},
        {1010, "StatusMandatoryExtension"},
        {1011, "StatusInternalError"},
        {1012, "StatusServiceRestart"},
        {1013, "StatusTryAgainLater"},
        {1014, "StatusBadGateway"},
        {1015, "StatusTLSHandshake"},
        {999, "StatusCode(999)"},
        {1016, "StatusCode(1016)"},
        {3000, "StatusCode(3000)"},
        {4999, "StatusCode(4999)"},
        {0, "StatusCode(0)"},
        {65535, "StatusCode(65535)"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(statusName(code), name) << code;
}

TEST(FrameNames, OpcodeName) {
    // The six defined opcodes have names. Every other value prints as opcode(n).
    const std::pair<unsigned, const char*> rows[] = {
        {0, "opContinuation"}, {1, "opText"},      {2, "opBinary"},  {8, "opClose"},
        {9, "opPing"},         {10, "opPong"},     {3, "opcode(3)"}, {7, "opcode(7)"},
        {11, "opcode(11)"},    {15, "opcode(15)"},
    };
    for (const auto& [op, name] : rows) EXPECT_EQ(opcodeName(op), name) << op;
}

TEST(FrameNames, ReceivedCloseQuotesReason) {
    // The reason is quoted, with quote and backslash escaped and control bytes written as \xNN.
    EXPECT_EQ(errReceivedClose(1000, ""),
              "received close frame: status = StatusNormalClosure and reason = \"\"");
    EXPECT_EQ(errReceivedClose(4000, "a\"b\\c\x03"),
              "received close frame: status = StatusCode(4000) and reason = \"a\\\"b\\\\c\\x03\"");
    // Only ever logged: a reason whose quoting is long is cut as in every log line.
    std::string cut;
    // Each 0x01 byte quotes as four characters, so the quoted text stops after 64 of them (256
    // characters) and then gives the reason's full byte count of 123.
    for (int i = 0; i < 64; ++i) cut += "\\x01";
    EXPECT_EQ(errReceivedClose(1000, std::string(123, '\x01')),
              "received close frame: status = StatusNormalClosure and reason = \"" + cut +
                  "\"...(123 bytes)");
}

TEST(FrameBuild, ServerFrames) {
    using namespace std::string_literals;
    // Each expected value is the complete frame as sent, header included, so the close code and
    // the reason are checked together.
    EXPECT_EQ(closeFrame(1001, "bye"),
              "\x88\x05\x03\xe9"
              "bye"s);
    EXPECT_EQ(closeFrame(1000, ""), "\x88\x02\x03\xe8"s);
    // With the third argument true, the expected frame is two bytes long, so neither the code nor
    // the reason "ignored" is written.
    EXPECT_EQ(closeFrame(1002, "ignored", true), "\x88\x00"s);
    // kReasonReadLimited is expected to carry the same text the size-limit failure sends.
    EXPECT_EQ(closeFrame(1009, kReasonReadLimited),
              "\x88\x1d\x03\xf1"s + "read limited at 32769 bytes");
    const std::string reason123 = bytes(123);
    // A 123-byte reason plus the 2-byte code gives 125, the largest payload the one-byte length
    // form holds. The table shows that a 126-byte control frame is refused.
    EXPECT_EQ(closeFrame(4999, reason123), "\x88\x7d\x13\x87"s + reason123);
    EXPECT_EQ(controlFrame(kPong, ""), "\x8a\x00"s);
    // A pong at the 125-byte control limit still uses the one-byte length form.
    EXPECT_EQ(controlFrame(kPong, bytes(125)), "\x8a\x7d"s + bytes(125));
    EXPECT_EQ(controlFrame(kPing, "\0\xff"s), "\x89\x02\0\xff"s);
}

TEST(FrameBuild, UnmaskAtAnyOffset) {
    // The key bytes cover low, middle and high values.
    const std::uint8_t key[4] = {0x01, 0x80, 0x7f, 0xff};
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u}) {
        // Offsets 0 to 8 cover every key phase twice. Unmasking must start at key[off % 4], as
        // when a payload is unmasked in pieces.
        for (std::uint64_t off = 0; off < 9; ++off) {
            std::string data = bytes(n);
            std::string want = data;
            for (std::size_t i = 0; i < n; ++i)
                want[i] = static_cast<char>(want[i] ^ key[(off + i) % 4]);
            unmask(reinterpret_cast<std::uint8_t*>(data.data()), n, key, off);
            EXPECT_EQ(data, want) << "n=" << n << " offset=" << off;
        }
    }
}

}  // namespace
}  // namespace quelvant::ws
