// CVBase64Utils: image encoding (JPEG through libjpeg) followed by Base64.
//
// The JPEG encoder is libjpeg's, driven with exactly the settings OpenCV's ".jpg" encoder uses
// (jpeg_set_defaults, the quality limited to baseline tables, BGR rows handed over as they lie,
// no progressive mode, no optimised Huffman tables, no restart interval), so the bytes are those
// cv::imencode gives for the same image and quality (checked by the service's tests). Linking
// OpenCV's imgcodecs only for this loads about 120 further shared libraries (GDAL, HDF5, poppler,
// ...) at every start of the service; see docs/performance.md.
#include "CVBase64Utils.h"

#include "Base64Utils.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include <jpeglib.h>

namespace {

// JPEG quality of OpenCV's encoder when none is given.
constexpr int kDefaultJpegQuality = 95;

// One compression: libjpeg's state, where its errors jump to, and the output it allocates.
struct JpegJob {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    std::jmp_buf failed;
    unsigned char* out = nullptr;  // malloc'ed by libjpeg's memory destination
    unsigned long outSize = 0;
};

// libjpeg's error exit: leaves the compression through the job's jump buffer (libjpeg must not
// return to the caller after an error, and nothing may throw through its C frames).
void OnJpegError(j_common_ptr cinfo) {
    JpegJob* job = static_cast<JpegJob*>(cinfo->client_data);
    std::longjmp(job->failed, 1);
}

// Compresses image into job->out. Holds no object with a destructor, so the jump out of libjpeg
// skips nothing. False when libjpeg reported an error.
bool Compress(JpegJob* job, const cv::Mat* image, int quality) {
    if (setjmp(job->failed) != 0) return false;
    jpeg_create_compress(&job->cinfo);
    jpeg_mem_dest(&job->cinfo, &job->out, &job->outSize);
    job->cinfo.image_width = static_cast<JDIMENSION>(image->cols);
    job->cinfo.image_height = static_cast<JDIMENSION>(image->rows);
    job->cinfo.input_components = image->channels();
    job->cinfo.in_color_space = image->channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&job->cinfo);
    jpeg_set_quality(&job->cinfo, quality, TRUE);
    jpeg_start_compress(&job->cinfo, TRUE);
    for (int y = 0; y < image->rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(image->ptr<unsigned char>(y));
        jpeg_write_scanlines(&job->cinfo, &row, 1);
    }
    jpeg_finish_compress(&job->cinfo);
    return true;
}

// An 8-bit image of one (grey) or three (BGR) channels as a JPEG file. False for any other image
// or when libjpeg fails.
bool EncodeJpeg(const cv::Mat& image, int quality, std::vector<unsigned char>* bytes) {
    if (image.empty() || image.dims != 2 || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
        return false;
    JpegJob job;
    job.cinfo.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = OnJpegError;
    job.cinfo.client_data = &job;
    const bool ok = Compress(&job, &image, std::clamp(quality, 0, 100));
    if (ok) bytes->assign(job.out, job.out + job.outSize);
    jpeg_destroy_compress(&job.cinfo);
    std::free(job.out);
    return ok;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Encodes into bytes; false when the image cannot be encoded in that format. ".jpg" is JPEG at
// kJpegQuality; the other JPEG extensions get the encoder's default quality; other formats are
// not built in.
bool EncodeImage(const cv::Mat& image, const std::string& ext, std::vector<unsigned char>* bytes) {
    if (ext == ".jpg") return EncodeJpeg(image, CVBase64Utils::kJpegQuality, bytes);
    const std::string lower = Lower(ext);
    if (lower == ".jpg" || lower == ".jpeg" || lower == ".jpe") return EncodeJpeg(image, kDefaultJpegQuality, bytes);
    return false;
}

std::string BytesToBase64(const std::vector<unsigned char>& bytes) {
    size_t textLen = 0;
    if (!Base64Utils::Base64Encode(bytes.data(), bytes.size(), nullptr, &textLen)) return {};
    std::string text(textLen, '\0');
    Base64Utils::Base64Encode(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&text[0]), &textLen);
    return text;
}

}  // namespace

std::string CVBase64Utils::Mat2Base64(const cv::Mat& image, const std::string& ext) {
    try {
        std::vector<unsigned char> bytes;
        if (EncodeImage(image, ext, &bytes)) return BytesToBase64(bytes);
    } catch (const std::exception&) {
        // An allocation failure.
    }
    // As OpenCV's encoder did for an empty image or an unknown extension.
    printf("MatToBase64 Exception\n");
    return {};
}
