// PageLink: how the service's units reach a page: hand it a text, close it.
#pragma once

#include <cstdint>
#include <string>

// The WebSocket server implements it for the dispatcher; tests fake it. Units that talk to pages
// (the pad access, the capture, the requests on their way) know pages only by this and their
// number.
class PageLink {
public:
    // A page (connection): the WebSocket server's number for it, never reused. kNoClient names
    // none.
    using ClientId = uint64_t;
    static constexpr ClientId kNoClient = 0;

    virtual ~PageLink() = default;

    // Hands text to page client; bLog asks for a log entry. Any thread; never waits for the
    // server thread.
    virtual void Post(ClientId client, const std::string& text, bool bLog) = 0;
    // Closes page client with a close code and reason. Any thread; never waits for the server
    // thread.
    virtual void Close(ClientId client, int code, const std::string& reason) = 0;
};
