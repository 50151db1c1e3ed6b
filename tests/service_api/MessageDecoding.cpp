// Reading what the service sends.
#include "MessageDecoding.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

Json::Value ParseMessage(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // EXPECT rather than ASSERT marks the test failed but still hands back whatever value was
    // read, so the caller goes on.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    EXPECT_TRUE(value.isObject()) << text;
    return value;
}

int DecodedImage::Gray(int x, int y) const {
    // Pixels are packed RGB, row by row, 3 bytes each. At width 800, (2,1) starts at byte
    // (1*800+2)*3 = 2406. Integer division truncates the mean.
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return (rgb[at] + rgb[at + 1] + rgb[at + 2]) / 3;
}

namespace {

// Reads "P6 <w> <h> 255" and the pixels.
bool ParsePpm(const std::string& ppm, DecodedImage* image, std::string* error) {
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> image->width >> image->height >> maxval;
    if (!in || magic != "P6" || maxval != 255 || image->width <= 0 || image->height <= 0) {
        *error = "djpeg did not write an 8-bit colour PPM";
        return false;
    }
    // Skips exactly one byte after maxval, so tellg then gives the offset of the pixel data.
    in.get();  // the single blank after the header
    const size_t bytes = static_cast<size_t>(image->width) * image->height * 3;
    const size_t offset = static_cast<size_t>(in.tellg());
    // An exact match rejects both truncated and trailing data.
    if (ppm.size() - offset != bytes) {
        *error = "PPM pixel data has the wrong size";
        return false;
    }
    image->rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(offset), ppm.end());
    return true;
}

}  // namespace

bool DecodeBase64Jpeg(const std::string& base64, DecodedImage* image, std::string* error) {
    // mkstemp replaces the XXXXXX in this writable array with a unique name and opens that file.
    char path[] = "/tmp/inkwise-svc-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        *error = "mkstemp failed";
        return false;
    }
    const bool written = write(fd, base64.data(), base64.size()) == static_cast<ssize_t>(base64.size());
    close(fd);
    std::string ppm;
    if (written) {
        // base64 -d refuses text that is not Base64; djpeg refuses bytes that are not a JPEG file.
        const std::string command =
            std::string("set -o pipefail; base64 -d ") + path + " | /usr/bin/djpeg -pnm 2>/dev/null";
        // pipefail makes a base64 failure fail the whole pipeline even though djpeg runs last. The
        // unique_ptr closes the pipe on every path.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("/bin/bash -c '" + command + "'").c_str(), "r"), pclose);
        if (pipe) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) ppm.append(buf, n);
            // The pipe is released before pclose, so the unique_ptr does not close it a second
            // time. A nonzero status drops any partial output.
            const int status = pclose(pipe.release());
            if (status != 0) ppm.clear();
        }
    }
    unlink(path);
    // Empty output covers a failed write, a failed popen and a failing pipeline alike.
    if (ppm.empty()) {
        *error = "base64 -d | djpeg failed (is libjpeg-turbo-progs installed?)";
        return false;
    }
    return ParsePpm(ppm, image, error);
}
