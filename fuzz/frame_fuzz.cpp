// Fuzz target for ws::FrameReader: an arbitrary client byte stream is decoded three times, fed
// whole, byte by byte and in random pieces, and the three transcripts must agree, since a
// socket may cut the stream anywhere. Covers keepPayloads(false), the switch of keepPayloads
// after the handshake message, recoverForDrain after a failure and the close wait entered at
// any byte; and the run decoder (nextRun) against the one-by-one decoder (nextWhole).
//
// Input: an 8-byte plan, then the stream.
//   [0] flags: 1 keep payloads at first, 2 keep payloads after the first message,
//              4 recover for the close wait after each failure (at most 3 times),
//              8 the server's message limit (else [1] is the limit),
//              16 enter the close wait at byte [2..3] of the stream, 32 enter it before any byte
//   [1] the message limit when flag 8 is clear
//   [2..3] the close-wait position, modulo the stream length + 1
//   [4..7] seed of the random split
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/close_reasons.hpp"
#include "connection/frame.hpp"
#include "fuzz_check.hpp"

namespace {

using quelvant::fuzz::show;
using quelvant::ws::FrameReader;
using quelvant::ws::ReadEvent;
using Kind = ReadEvent::Kind;

struct Plan {
    std::size_t maxMessage = quelvant::ws::kMaxMessage;
    bool keepFirst = true;
    bool keepAfter = true;
    bool recoverAfterFail = false;
    bool drainAtStart = false;
    std::optional<std::size_t> drainAt;
};

std::string describe(const ReadEvent& ev) {
    std::string d;
    switch (ev.kind) {
        case Kind::NeedMore:
            d = "need";
            break;
        case Kind::Message:
            d = "msg op=" + std::to_string(ev.opcode) + " ";
            d += ev.message ? show(ev.message->view()) : "null";
            break;
        case Kind::Ping:
            d = "ping " + show(ev.control);
            break;
        case Kind::Close:
            d = "close " + std::to_string(ev.closeCode) + (ev.emptyClose ? " empty " : " ") +
                show(ev.control);
            break;
        case Kind::Fail:
            d = "fail send=" + std::to_string(ev.sendCode) + " " + show(ev.sendReason) + " " +
                show(ev.error);
            break;
    }
    return d + "\n";
}

// Properties of one event that hold whatever the stream.
void checkEvent(const ReadEvent& ev, const Plan& plan, bool keep) {
    const std::string d = describe(ev);
    switch (ev.kind) {
        case Kind::NeedMore:
            break;
        case Kind::Message:
            FUZZ_CHECK(ev.opcode == quelvant::ws::kText || ev.opcode == quelvant::ws::kBinary, d);
            FUZZ_CHECK(static_cast<bool>(ev.message) == keep, d);
            if (ev.message) FUZZ_CHECK(ev.message->size() <= plan.maxMessage, d);
            break;
        case Kind::Ping: {
            FUZZ_CHECK(ev.control.size() <= 125, d);
            // The pong echoes the payload in a frame with a 7-bit length (RFC 6455 5.5.3).
            const std::string pong = quelvant::ws::controlFrame(quelvant::ws::kPong, ev.control);
            FUZZ_CHECK(pong.size() == ev.control.size() + 2, d);
            FUZZ_CHECK(static_cast<std::uint8_t>(pong[1]) == ev.control.size(), d);
            break;
        }
        case Kind::Close: {
            FUZZ_CHECK(ev.control.size() <= 123, d);
            FUZZ_CHECK(ev.emptyClose == (ev.closeCode == quelvant::ws::kNoStatusRcvd), d);
            if (!ev.emptyClose) FUZZ_CHECK(quelvant::ws::peerMaySend(ev.closeCode), d);
            const std::string echo =
                quelvant::ws::closeFrame(ev.closeCode, ev.control, ev.emptyClose);
            FUZZ_CHECK(echo.size() == (ev.emptyClose ? 2 : 4 + ev.control.size()), d);
            break;
        }
        case Kind::Fail:
            FUZZ_CHECK(!ev.error.empty(), d);
            FUZZ_CHECK(ev.sendCode == 0 || ev.sendCode == quelvant::ws::kProtocolError ||
                           ev.sendCode == quelvant::ws::kMessageTooBig,
                       d);
            // The reason travels in a close frame: 2 code bytes + reason within 125.
            FUZZ_CHECK(ev.sendReason.size() <= 123, d);
            break;
    }
}

// Decodes `stream` cut at `cuts` (ascending chunk ends, the last one the stream's size) and
// returns the transcript of every event and of the reader's final state.
std::string decode(const Plan& plan, std::span<const std::uint8_t> stream,
                   const std::vector<std::size_t>& cuts) {
    FrameReader r(plan.maxMessage);
    bool keep = plan.keepFirst;
    r.keepPayloads(keep);
    std::string log;
    if (plan.drainAtStart) log += r.recoverForDrain() ? "drain ok\n" : "drain lost\n";
    bool sawMessage = false;
    bool drained = false;
    int recoveries = 0;
    bool stopped = false;
    std::size_t pos = 0;
    for (const std::size_t end : cuts) {
        if (plan.drainAt && !drained && pos == *plan.drainAt) {
            drained = true;
            const bool ok = r.recoverForDrain();
            log += ok ? "drain ok\n" : "drain lost\n";
            if (!ok) break;
        }
        std::span<const std::uint8_t> in = stream.subspan(pos, end - pos);
        while (!stopped) {
            const ReadEvent ev = r.next(in);
            if (ev.kind == Kind::NeedMore) {
                FUZZ_CHECK(in.empty(),
                           "NeedMore with " + std::to_string(in.size()) + " bytes unread");
                break;
            }
            checkEvent(ev, plan, keep);
            log += describe(ev);
            if (ev.kind == Kind::Message && !sawMessage) {
                // The server decides after the handshake message whether payloads are kept.
                sawMessage = true;
                keep = plan.keepAfter;
                r.keepPayloads(keep);
            }
            if (ev.kind == Kind::Fail) {
                FUZZ_CHECK(r.failed(), log);
                if (!plan.recoverAfterFail || recoveries == 3) {
                    stopped = true;
                    break;
                }
                ++recoveries;
                const bool ok = r.recoverForDrain();
                log += ok ? "recover ok\n" : "recover lost\n";
                if (!ok) stopped = true;
            }
        }
        if (stopped) break;
        pos = end;
    }
    log += "end prefix=" + std::string(r.prefix()) + " mid=" + std::to_string(r.midFrame()) +
           " ctl=" + std::to_string(r.inControlFrame()) + " failed=" + std::to_string(r.failed()) +
           "\n  eof: " + r.streamEndError(true, "") +
           "\n  err: " + r.streamEndError(false, "reset");
    return log;
}

// Chunk ends for a stream of `size` bytes: every `step` bytes (0: one chunk), or random
// lengths from `seed`; `forced` is always a boundary.
std::vector<std::size_t> cutsEvery(std::size_t size, std::size_t step,
                                   std::optional<std::size_t> forced) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step == 0 ? size : step; at < size; at += step) cuts.push_back(at);
    cuts.push_back(size);
    if (forced && *forced > 0 && *forced < size) cuts.push_back(*forced);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

std::vector<std::size_t> cutsRandom(std::size_t size, std::uint32_t seed,
                                    std::optional<std::size_t> forced) {
    std::uint32_t x = seed == 0 ? 0x9e3779b9u : seed;
    auto rnd = [&x] {  // xorshift32
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
        const std::uint32_t v = rnd();
        at += 1 + (v >> 8) % ((v & 3) == 0 ? 300u : 12u);
        if (at >= size) break;
        cuts.push_back(at);
    }
    cuts.push_back(size);
    if (forced && *forced > 0 && *forced < size) cuts.push_back(*forced);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

// nextRun against nextWhole on the same input: the run holds the sealed frames of the
// payloads nextWhole decodes one by one, up to the first it may not take (too long for a run,
// past the run's bytes or `maxFrames`), and both leave the same input unread.
void checkRun(const Plan& plan, std::span<const std::uint8_t> stream, std::size_t maxFrames) {
    using quelvant::ws::kBinary;
    FrameReader a(plan.maxMessage), b(plan.maxMessage);
    std::span<const std::uint8_t> inA = stream, inB = stream;
    quelvant::ws::SealedRun run;
    const bool took = a.nextRun(inA, maxFrames, kBinary, nullptr, run);
    std::string want;
    std::vector<std::uint32_t> ends;
    std::uint64_t payloadBytes = 0;
    quelvant::PayloadRef p;
    while (ends.size() < maxFrames) {
        const std::span<const std::uint8_t> before = inB;
        if (!b.nextWhole(inB, p)) break;
        p->sealFrame(kBinary);
        const auto f = p->frame();
        if (p->size() > FrameReader::kRunFrameMax ||
            want.size() + f.size() > FrameReader::kRunBytes) {
            inB = before;
            break;
        }
        want.append(reinterpret_cast<const char*>(f.data()), f.size());
        ends.push_back(static_cast<std::uint32_t>(want.size()));
        payloadBytes += p->size();
    }
    FUZZ_CHECK(took == !ends.empty(), "run taken: " + std::to_string(took));
    FUZZ_CHECK(inA.size() == inB.size(), "run left " + std::to_string(inA.size()) +
                                             " bytes, one by one " + std::to_string(inB.size()));
    if (!took) return;
    FUZZ_CHECK(run.messages == ends.size(), "run of " + std::to_string(run.messages));
    FUZZ_CHECK(run.buf->view() == want, "run " + show(run.buf->view()) + " want " + show(want));
    FUZZ_CHECK(run.payloadBytes == payloadBytes, "payload bytes");
    for (std::size_t i = 0; i < ends.size(); ++i)
        FUZZ_CHECK(run.ends[i] == ends[i], "end of frame " + std::to_string(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return -1;  // not an input of this target: keep it out of the corpus
    Plan plan;
    const std::uint8_t flags = data[0];
    plan.keepFirst = (flags & 1) != 0;
    plan.keepAfter = (flags & 2) != 0;
    plan.recoverAfterFail = (flags & 4) != 0;
    if ((flags & 8) == 0) plan.maxMessage = data[1];
    const std::span<const std::uint8_t> stream(data + 8, size - 8);
    if ((flags & 16) != 0) {
        plan.drainAt = (std::size_t{data[2]} << 8 | data[3]) % (stream.size() + 1);
    }
    plan.drainAtStart = (flags & 32) != 0;
    const std::uint32_t seed = std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 |
                               std::uint32_t{data[6]} << 8 | data[7];

    const std::string whole = decode(plan, stream, cutsEvery(stream.size(), 0, plan.drainAt));
    const std::string bytewise = decode(plan, stream, cutsEvery(stream.size(), 1, plan.drainAt));
    FUZZ_CHECK(whole == bytewise, "whole:\n" + whole + "\nbyte by byte:\n" + bytewise);
    const std::string random = decode(plan, stream, cutsRandom(stream.size(), seed, plan.drainAt));
    FUZZ_CHECK(whole == random, "whole:\n" + whole + "\nrandom pieces:\n" + random);
    checkRun(plan, stream, data[4] == 0 ? SIZE_MAX : data[4]);
    return 0;
}
