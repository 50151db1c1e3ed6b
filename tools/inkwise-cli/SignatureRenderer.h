// SignatureRenderer: draws pen samples as a signature image and writes it to a file.
#pragma once

#include "InkwiseDevice.h"

#include <string>
#include <vector>

class SignatureRenderer {
public:
    // width x height is the pad's signing area; pressureLevel its full pressure (0: unknown).
    SignatureRenderer(int width, int height, int pressureLevel);

    // Writes the strokes of samples (pressure 0 lifts the pen) in black on white, in the format
    // the file name's extension names (.png, .jpg, .bmp, ...). False when OpenCV cannot write it;
    // *error then says why.
    bool Write(const std::vector<TOUCH_INFO>& samples, const std::string& path, std::string* error) const;

    // Whether an image can be written to path, checked before the signer signs: an extension an
    // image writer knows, a directory that exists, and a place this user may write. False with
    // the reason (and the supported extensions) in *error.
    static bool CheckOutput(const std::string& path, std::string* error);
    // The extensions with an image writer, e.g. ".png, .jpg, .jpeg, .bmp".
    static std::string SupportedExtensions();

    // Line thickness for a pressure: 1 at the lightest touch to kMaxThickness at full pressure.
    int Thickness(int pressure) const;

    static constexpr int kMaxThickness = 6;

private:
    int m_width;
    int m_height;
    int m_pressureLevel;
};
