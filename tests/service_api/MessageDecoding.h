// Reading what the service sends: a message as JSON, and the "SignImgInfo" image decoded by
// programs independent of the service (base64 and djpeg).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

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
