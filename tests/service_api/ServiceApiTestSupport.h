// Shared helpers of the service tests: a dispatcher that records what it sends, and an
// independent decoder for the "SignImgInfo" images (base64 + djpeg).
#pragma once

#include "KDInkoraServer.h"

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The dispatcher with its sends recorded instead of handed to the WebSocket layer. It is the
// target of the library callbacks while it lives.
class RecordingServer : public KDInkoraServer {
public:
    struct Posted {
        std::string text;
        bool bLog = false;
    };

    RecordingServer();
    ~RecordingServer() override;

    // Everything sent since the last call, in order.
    std::vector<Posted> Take();
    std::vector<std::string> TakeTexts();

protected:
    // Any thread.
    void PostToPages(const std::string& text, bool bLog) override;

private:
    std::mutex m_mutex;
    std::vector<Posted> m_posted;  // guarded by m_mutex
};

// Parses one sent message (the test fails on text that is not a JSON object).
Json::Value ParseMessage(const std::string& text);

// A decoded 8-bit RGB image.
struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    // Mean of the three channels at (x, y).
    int Gray(int x, int y) const;
};

// Decodes Base64 text of a JPEG file with the system's base64 and djpeg programs. False, with the
// reason in error, when either refuses the input.
bool DecodeBase64Jpeg(const std::string& base64, DecodedImage* image, std::string* error);
