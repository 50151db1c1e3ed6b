// KDInkoraServer: signature capture, the touch callback, stroke rendering and the image messages.
#include "KDInkoraServer.h"

#include "JsonText.h"

#include "CVBase64Utils.h"
#include "Sign.h"
#include "easylog.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

// Button codes (the pad's btnId) and pen samples.
constexpr int32_t kPenSample = -1;
constexpr int32_t kButtonClear = 2;
constexpr int32_t kButtonConfirm = 3;
constexpr int32_t kButtonCancel = 4;

// Stroke thickness: pressure * kThicknessSteps / PressureLevel + 1, so 1 for the lightest touch and
// 10 at full pressure; never above what OpenCV draws (a pressure far above the pad's scale).
constexpr int64_t kThicknessSteps = 9;
constexpr int64_t kMaxLineThickness = 32767;

const cv::Scalar kWhite(255, 255, 255);
const cv::Scalar kInk(0, 0, 0);

bool IsEmptyPoint(const POINT& p) { return p.x == 0 && p.y == 0; }

// Draws the segment a-b with the given thickness, anti-aliased. OpenCV fills a thick line over
// its whole length, clipping only pixel by pixel: a sample far outside the image (a garbled
// coordinate) would take seconds per segment on the receive thread. So the segment is first cut
// to the image grown by more than half the thickness on every side; the pixels inside the image
// stay the same.
void DrawSegment(cv::Mat& image, const POINT& a, const POINT& b, int thickness) {
    const int64_t margin = static_cast<int64_t>(thickness) + 2;
    cv::Point2l p(a.x + margin, a.y + margin);
    cv::Point2l q(b.x + margin, b.y + margin);
    if (!cv::clipLine(cv::Size2l(image.cols + 2 * margin, image.rows + 2 * margin), p, q)) return;
    cv::line(image, cv::Point(static_cast<int>(p.x - margin), static_cast<int>(p.y - margin)),
             cv::Point(static_cast<int>(q.x - margin), static_cast<int>(q.y - margin)), kInk, thickness, cv::LINE_AA, 0);
}

}  // namespace

int KDInkoraServer::touch_info_fun(TOUCH_INFO info) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return 1;
    try {
        server->OnTouchInfo(info);
    } catch (const std::exception& e) {
        KDLogI("touch_info_fun: sample dropped: %s", e.what());
    }
    return 1;
}

void KDInkoraServer::OnTouchInfo(const TOUCH_INFO& info) {
    RecordEvidence(info);
    if (info.btnId != kPenSample) return OnButton(info);
    bool renderImage;
    {
        MutexLock lock(m_captureLock);
        renderImage = m_bRenderImage;
    }
    if (renderImage)
        AddImgPoint(info);
    else
        OnRawSample(info);
}

void KDInkoraServer::OnButton(const TOUCH_INFO& info) {
    ClientId holder;
    {
        // Samples not yet sent belong to the stroke the button interrupts: they are dropped.
        MutexLock lock(m_captureLock);
        m_touchInfos.clear();
        holder = m_captureHolder;
    }
    TOUCH_INFO press{};
    press.btnId = info.btnId;
    if (holder != kNoClient) PostToPages(holder, TouchInfoText({press}), false);
    switch (info.btnId) {
        case kButtonClear:
            clearImg();
            break;
        case kButtonConfirm:
            complete(true);
            break;
        case kButtonCancel:
            complete(false);
            break;
        default:
            break;
    }
}

void KDInkoraServer::OnRawSample(const TOUCH_INFO& info) {
    std::string text;
    ClientId holder;
    {
        MutexLock lock(m_captureLock);
        m_touchInfos.push_back(info);
        if (RawBatchDueLocked(info.pressure)) text = TakeRawBatchLocked();
        holder = m_captureHolder;
    }
    if (!text.empty() && holder != kNoClient) PostToPages(holder, text, false);
}

std::string KDInkoraServer::TakeRawBatchLocked() {
    std::string text = TouchInfoText(m_touchInfos);
    m_touchInfos.clear();
    return text;
}

std::string KDInkoraServer::TouchInfoText(const std::vector<TOUCH_INFO>& samples) {
    Json::Value info(Json::arrayValue);
    for (const TOUCH_INFO& s : samples) {
        Json::Value item(Json::objectValue);
        item["x"] = std::to_string(s.x);
        item["y"] = std::to_string(s.y);
        item["pressure"] = std::to_string(s.pressure);
        item["btnId"] = std::to_string(s.btnId);
        info.append(std::move(item));
    }
    Json::Value message(Json::objectValue);
    message["func"] = "TouchInfo";
    message["info"] = std::move(info);
    return jsontext::StyledText(message);
}

void KDInkoraServer::AddImgPoint(TOUCH_INFO info) {
    std::string text;
    ClientId holder;
    {
        MutexLock lock(m_captureLock);
        EnsureImageLocked();
        UpdateWindowAndDrawLocked(info);
        m_touchInfos.push_back(info);
        if (PictureDueLocked(info.pressure)) {
            Json::Value message(Json::objectValue);
            message["func"] = "SignImgInfo";
            message["data"] = CVBase64Utils::Mat2Base64(*m_signImg, ".jpg");
            m_touchInfos.clear();
            text = jsontext::StyledText(message);
        }
        holder = m_captureHolder;
    }
    if (!text.empty() && holder != kNoClient) PostToPages(holder, text, false);
}

bool KDInkoraServer::RawBatchDueLocked(int32_t pressure) const {
    // A lift always flushes, so the page never waits for the rest of a stroke that has ended.
    return pressure == 0 || m_touchInfos.size() >= static_cast<size_t>(m_delivery.batch);
}

bool KDInkoraServer::PictureDueLocked(int32_t pressure) {
    if (m_delivery.frameMs <= 0) return pressure == 0 || m_touchInfos.size() > kMaxPendingSamples;
    const std::chrono::steady_clock::time_point now = CaptureClock();
    if (pressure != 0 && m_lastFrame && now - *m_lastFrame < std::chrono::milliseconds(m_delivery.frameMs))
        return false;
    m_lastFrame = now;
    return true;
}

std::chrono::steady_clock::time_point KDInkoraServer::CaptureClock() const { return std::chrono::steady_clock::now(); }

void KDInkoraServer::EnsureImageLocked() {
    if (m_signImg) return;
    if (m_deviceInfo.PressureLevel == 0) {
        // The pad's information was never read: assume the standard pad.
        m_deviceInfo.PressureLevel = kDefaultPressureLevel;
        m_deviceInfo.SignRect.left = 0;
        m_deviceInfo.SignRect.top = 0;
        m_deviceInfo.SignRect.right = kDefaultSignWidth;
        m_deviceInfo.SignRect.bottom = kDefaultSignHeight;
    }
    int64_t width = m_deviceInfo.SignRect.right;
    int64_t height = m_deviceInfo.SignRect.bottom;
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
        KDLogI("signature image: the pad's size %lldx%lld is unusable, drawing into %lldx%lld",
               static_cast<long long>(width), static_cast<long long>(height),
               static_cast<long long>(kDefaultSignWidth), static_cast<long long>(kDefaultSignHeight));
        width = kDefaultSignWidth;
        height = kDefaultSignHeight;
    }
    // The size stays fixed until the image is freed.
    m_signImg = std::make_unique<cv::Mat>(static_cast<int>(height), static_cast<int>(width), CV_8UC3,
                                          kWhite);
}

void KDInkoraServer::UpdateWindowAndDrawLocked(const TOUCH_INFO& info) {
    const POINT sample{info.x, info.y};
    const int32_t pressure = info.pressure;
    if (pressure == 0) {
        // The pen was lifted: the stroke ends.
        std::fill(std::begin(m_points), std::end(m_points), POINT{});
        return;
    }
    if (IsEmptyPoint(m_points[3])) {
        // Only a pressure on the pad's scale begins a stroke; it begins as a dot.
        if (pressure < 0 || pressure > m_deviceInfo.PressureLevel) return;
        std::fill(std::begin(m_points), std::end(m_points), sample);
    } else {
        if (pressure < 0) return;
        std::copy(std::begin(m_points) + 1, std::end(m_points), std::begin(m_points));
        m_points[3] = sample;
    }
    DrawWindowLocked(pressure);
}

void KDInkoraServer::DrawWindowLocked(int32_t pressure) {
    // A later "GetDeviceInfo" may have stored a level of 0 (or less) while the image exists: keep
    // drawing on the standard scale rather than dividing by it.
    const int64_t level =
        m_deviceInfo.PressureLevel > 0 ? m_deviceInfo.PressureLevel : kDefaultPressureLevel;
    const int64_t thickness =
        std::min(static_cast<int64_t>(pressure) * kThicknessSteps / level + 1, kMaxLineThickness);
    for (int i = 0; i < 3; ++i) {
        // Each segment is drawn three times as the window slides, with the thickness of three
        // successive samples.
        DrawSegment(*m_signImg, m_points[i], m_points[i + 1], static_cast<int>(thickness));
    }
}

void KDInkoraServer::ClearImageLocked() {
    if (!m_signImg) return;
    cv::rectangle(*m_signImg, cv::Point(0, 0), cv::Point(m_signImg->cols, m_signImg->rows), kWhite,
                  cv::FILLED, cv::LINE_8);
}

void KDInkoraServer::clearImg() {
    MutexLock lock(m_captureLock);
    ClearImageLocked();
}

void KDInkoraServer::ResetStrokeLocked() {
    std::fill(std::begin(m_points), std::end(m_points), POINT{});
    m_touchInfos.clear();
}

std::string KDInkoraServer::TakePendingLocked() {
    if (m_touchInfos.empty()) return std::string();
    if (!m_bRenderImage) return TakeRawBatchLocked();
    m_touchInfos.clear();
    if (!m_signImg) return std::string();
    Json::Value message(Json::objectValue);
    message["func"] = "SignImgInfo";
    message["data"] = CVBase64Utils::Mat2Base64(*m_signImg, ".jpg");
    return jsontext::StyledText(message);
}

void KDInkoraServer::startCapture(ClientId holder, bool renderImage, const Delivery& delivery) {
    // Nothing of an earlier capture carries over: a sample that arrived while it ended would
    // otherwise start the new signature with a line from the old pen position.
    MutexLock lock(m_captureLock);
    ResetStrokeLocked();
    m_bRenderImage = renderImage;
    m_captureHolder = holder;
    m_delivery = delivery;
    m_lastFrame.reset();  // the first sample's picture goes at once
    m_padHolder = holder;
}

void KDInkoraServer::complete(bool keepImage) {
    keepImage ? m_evidence.Finish() : m_evidence.DiscardRunning();
    std::string pending;
    ClientId holder;
    {
        MutexLock lock(m_captureLock);
        // Samples not yet sent belong to the capture that ends: its page gets them now.
        pending = TakePendingLocked();
        ResetStrokeLocked();
        ClearImageLocked();
        if (!keepImage) m_signImg.reset();
        holder = m_captureHolder;
        m_captureHolder = kNoClient;
        m_padHolder = kNoClient;
    }
    if (!pending.empty() && holder != kNoClient) PostToPages(holder, pending, false);
    // Outside the lock: the library may hold its own lock around the touch callback, which takes
    // m_captureLock, and complete runs inside that callback for the pad's buttons 3 and 4.
    Sign::CdUnregisterTouchInfoCallBack(touch_info_fun);
}
