// ClientStreamParser: follows the bytes a client sends to the server, to find unmasked frames.
#pragma once

#include <cstddef>
#include <cstdint>

// Follows one connection's received byte stream as the server reads it: HTTP request header
// blocks, and after a block that asks to upgrade to "websocket", WebSocket frame headers (RFC 6455
// section 5.2), payloads skipped. Finds the first frame without the MASK bit, which a client must
// never send (section 5.1). Looks at each byte once and keeps no more than one frame header.
//
// A header block ends at an empty line ("\r\n" or "\n" alone). Only GET is served, so a block is
// never followed by a body: anything after it is the next block or, after an upgrade, frames. A
// block asks to upgrade when an "Upgrade:" line (any case) holds "websocket" (any case). A client
// whose blocks or frames do not follow these rules is refused by the server anyway; the parser
// may then see frames where there are none, which only hastens that connection's end.
//
// Threads: one owner at a time.
class ClientStreamParser {
public:
    // Frame header fields (RFC 6455 section 5.2).
    static constexpr uint8_t kMaskBit = 0x80;        // second byte
    static constexpr uint8_t kLengthMask = 0x7f;     // second byte
    static constexpr uint8_t kLength16 = 126;        // a 16-bit length follows
    static constexpr uint8_t kLength64 = 127;        // a 64-bit length follows
    static constexpr size_t kMaskKeyBytes = 4;
    static constexpr size_t kMaxFrameHeaderBytes = 2 + 8 + kMaskKeyBytes;

    // Feeds the next bytes of the stream. True once an unmasked frame has been seen; later bytes
    // are then not looked at.
    bool Feed(const uint8_t* data, size_t len);
    bool UnmaskedSeen() const { return m_state == State::kUnmasked; }

private:
    enum class State : uint8_t { kHeaderBlock, kFrameHeader, kPayload, kUnmasked };

    void HeaderByte(uint8_t c);
    void EndHeaderLine();
    void FrameHeaderByte(uint8_t c);
    uint64_t PayloadLength() const;

    State m_state = State::kHeaderBlock;
    // Header block: the current line.
    uint32_t m_lineBytes = 0;     // bytes of the line so far (stops counting at a large value)
    bool m_lastWasCr = false;     // its last byte was "\r"
    uint8_t m_nameMatched = 0;    // leading bytes of "upgrade:" it matches
    uint8_t m_tokenMatched = 0;   // bytes of "websocket" matched at the end of its value so far
    bool m_upgrade = false;       // the block has asked to upgrade to "websocket"
    // Frames.
    uint8_t m_head[kMaxFrameHeaderBytes] = {};
    uint8_t m_headBytes = 0;      // bytes of the current frame header so far
    uint8_t m_headNeeded = 2;     // its full size, once its second byte is known
    uint64_t m_payloadLeft = 0;   // payload bytes of the current frame still to skip
};
