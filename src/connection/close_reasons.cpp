/*
 * Builds the WebSocket layer's close reasons and error texts that carry values, along with display
 * names for close status codes and opcodes. The reason builders lean on statusName and opcodeName,
 * so an unknown code or opcode still yields readable text. Peer-supplied bytes go through quote or
 * quoteForLog rather than being pasted raw.
 */
#include "connection/close_reasons.hpp"

#include "connection/quote.hpp"

namespace quelvant::ws {

namespace {
std::string boolText(bool b) {
    return b ? "true" : "false";
}
}  // namespace

// Each flag shows as a lowercase word, so a frame with only rsv1 set gives "received header with
// unexpected rsv bits set: true:false:false".
std::string reasonRsv(bool rsv1, bool rsv2, bool rsv3) {
    return "received header with unexpected rsv bits set: " + boolText(rsv1) + ":" +
           boolText(rsv2) + ":" + boolText(rsv3);
}

// An opcode outside the named six still reads, e.g. 3 gives "received unknown opcode opcode(3)".
std::string reasonUnknownOpcode(unsigned opcode) {
    return "received unknown opcode " + opcodeName(opcode);
}

std::string reasonControlLength(std::uint64_t length) {
    return "received control frame payload with invalid length: " + std::to_string(length);
}

// The peer's payload is quoted, since it is fewer than the 2 bytes a status code needs and may be
// any bytes.
std::string reasonCloseTooSmall(std::string_view payload) {
    return "received invalid close payload: close payload " + quote(payload) +
           " too small, cannot even contain the 2 byte status code";
}

std::string reasonInvalidCloseCode(unsigned code) {
    return "received invalid close payload: invalid status code " + statusName(code);
}

// The raw length is reinterpreted as signed, so a length with its top bit set, e.g.
// 0x8000000000000000, prints as -9223372036854775808.
std::string errNegativeLength(std::uint64_t rawLength) {
    return "received negative payload length: " +
           std::to_string(static_cast<std::int64_t>(rawLength));
}

// The cause is appended unquoted.
std::string errHandleControl(unsigned opcode, std::string_view cause) {
    std::string s = "failed to handle control frame " + opcodeName(opcode) + ": ";
    s.append(cause);
    return s;
}

// Only ever logged: the reason is cut as in every log line.
std::string errReceivedClose(unsigned code, std::string_view reason) {
    return "received close frame: status = " + statusName(code) +
           " and reason = " + quoteForLog(reason);
}

// Codes 1000 to 1015 have names; any other, e.g. 4000, gives "StatusCode(4000)".
std::string statusName(unsigned code) {
    switch (code) {
        case 1000:
            return "StatusNormalClosure";
        case 1001:
            return "StatusGoingAway";
        case 1002:
            return "StatusProtocolError";
        case 1003:
            return "StatusUnsupportedData";
        case 1004:
            return "statusReserved";
        case 1005:
            return "StatusNoStatusRcvd";
        case 1006:
            return "StatusAbnormalClosure";
        case 1007:
            return "StatusInvalidFramePayloadData";
        case 1008:
            return "StatusPolicyViolation";
        case 1009:
            return "StatusMessageTooBig";
        case 1010:
            return "StatusMandatoryExtension";
        case 1011:
            return "StatusInternalError";
        case 1012:
            return "StatusServiceRestart";
        case 1013:
            return "StatusTryAgainLater";
        case 1014:
            return "StatusBadGateway";
        case 1015:
            return "StatusTLSHandshake";
        default:
            return "StatusCode(" + std::to_string(code) + ")";
    }
}

// Only the six opcodes named here get names; reserved ones such as 11 give "opcode(11)".
std::string opcodeName(unsigned opcode) {
    switch (opcode) {
        case 0:
            return "opContinuation";
        case 1:
            return "opText";
        case 2:
            return "opBinary";
        case 8:
            return "opClose";
        case 9:
            return "opPing";
        case 10:
            return "opPong";
        default:
            return "opcode(" + std::to_string(opcode) + ")";
    }
}

}  // namespace quelvant::ws
