// ClientStreamParser: header blocks, frame headers and payload skipping.
#include "ClientStreamParser.h"

#include <algorithm>

namespace {

// The name is matched against lowered bytes from the start of a line, colon included, so only a
// line beginning "upgrade:" in any case counts.
constexpr char kUpgradeName[] = "upgrade:";
constexpr size_t kUpgradeNameBytes = sizeof kUpgradeName - 1;
constexpr char kWebSocketToken[] = "websocket";
constexpr size_t kWebSocketTokenBytes = sizeof kWebSocketToken - 1;
// Line lengths are only compared with small numbers.
constexpr uint32_t kLineBytesCap = 1u << 20;

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// Reads n bytes as a big-endian number; for example {0x01, 0x2C} gives 300.
uint64_t GetBE(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Header bytes are taken one at a time and payload bytes are skipped in one step; once an unmasked
// frame is seen, every later call returns true at once without reading.
bool ClientStreamParser::Feed(const uint8_t* data, size_t len) {
    const uint8_t* p = data;
    const uint8_t* end = data + len;
    while (p < end) {
        switch (m_state) {
        case State::kHeaderBlock:
            HeaderByte(*p++);
            break;
        case State::kFrameHeader:
            FrameHeaderByte(*p++);
            break;
        case State::kPayload: {
            // The skip is bounded by both the payload left and the input left: a 300-byte payload
            // arriving as 100 bytes leaves 200 and stays in kPayload.
            const uint64_t skip = std::min<uint64_t>(m_payloadLeft, static_cast<uint64_t>(end - p));
            p += skip;
            m_payloadLeft -= skip;
            if (m_payloadLeft == 0) m_state = State::kFrameHeader;
            break;
        }
        case State::kUnmasked:
            return true;
        }
    }
    return m_state == State::kUnmasked;
}

void ClientStreamParser::HeaderByte(uint8_t c) {
    if (c == '\n') {
        EndHeaderLine();
        return;
    }
    const uint8_t lower = Lower(c);
    // Within the first eight bytes the match only advances while every earlier byte matched, so
    // m_nameMatched reaches eight only for a line starting "upgrade:".
    if (m_lineBytes < kUpgradeNameBytes) {
        if (m_nameMatched == m_lineBytes && lower == static_cast<uint8_t>(kUpgradeName[m_lineBytes]))
            ++m_nameMatched;
    } else if (m_nameMatched == kUpgradeNameBytes) {
        // The value of an "Upgrade:" line: look for the token anywhere in it.
        if (lower == static_cast<uint8_t>(kWebSocketToken[m_tokenMatched])) {
            if (++m_tokenMatched == kWebSocketTokenBytes) {
                m_upgrade = true;
                m_tokenMatched = 0;
            }
        } else {
            // A mismatching byte may still begin the token again, so "wwebsocket" still matches.
            m_tokenMatched = lower == static_cast<uint8_t>(kWebSocketToken[0]) ? 1 : 0;
        }
    }
    m_lastWasCr = c == '\r';
    // The cap keeps an endless line from wrapping the counter; it is only compared with 0, 1 and
    // the name's length.
    if (m_lineBytes < kLineBytesCap) ++m_lineBytes;
}

void ClientStreamParser::EndHeaderLine() {
    // A line is empty when nothing, or a lone "\r", came before its "\n".
    const bool empty = m_lineBytes == 0 || (m_lineBytes == 1 && m_lastWasCr);
    m_lineBytes = 0;
    m_lastWasCr = false;
    m_nameMatched = 0;
    m_tokenMatched = 0;
    if (!empty) return;
    // The block ends: what follows is the next block, or frames once a block asked to upgrade.
    if (m_upgrade) {
        m_state = State::kFrameHeader;
        m_headBytes = 0;
        m_headNeeded = 2;
    }
    // Each block must ask again; a block without the upgrade leaves the state in kHeaderBlock for
    // the next block.
    m_upgrade = false;
}

void ClientStreamParser::FrameHeaderByte(uint8_t c) {
    m_head[m_headBytes++] = c;
    if (m_headBytes == 2) {
        // A client frame must carry the mask bit; a clear bit ends the parsing for good.
        if ((m_head[1] & kMaskBit) == 0) {
            m_state = State::kUnmasked;
            return;
        }
        const uint8_t len7 = m_head[1] & kLengthMask;
        // Example: a length of 126 needs 2+2+4 = 8 header bytes, 127 needs 14, any smaller length
        // needs 6.
        const size_t extended = len7 == kLength16 ? 2 : len7 == kLength64 ? 8 : 0;
        m_headNeeded = static_cast<uint8_t>(2 + extended + kMaskKeyBytes);
    }
    // After only the first byte, m_headNeeded is still 2, so this waits for the second.
    if (m_headBytes < 2 || m_headBytes < m_headNeeded) return;
    m_payloadLeft = PayloadLength();
    m_headBytes = 0;
    m_headNeeded = 2;
    // A frame with no payload goes straight on to the next frame header.
    m_state = m_payloadLeft > 0 ? State::kPayload : State::kFrameHeader;
}

uint64_t ClientStreamParser::PayloadLength() const {
    const uint8_t len7 = m_head[1] & kLengthMask;
    if (len7 == kLength16) return GetBE(m_head + 2, 2);
    if (len7 == kLength64) return GetBE(m_head + 2, 8);
    return len7;
}
