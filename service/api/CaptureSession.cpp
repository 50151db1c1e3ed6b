// CaptureSession: the capture, the stroke rendering, the image messages and the samples of the
// capture's evidence record.
#include "CaptureSession.h"

#include "CVBase64Utils.h"
#include "JsonText.h"
#include "Sign.h"
#include "easylog.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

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
             cv::Point(static_cast<int>(q.x - margin), static_cast<int>(q.y - margin)), kInk, thickness, cv::LINE_AA,
             0);
}

}  // namespace

CaptureSession::CaptureSession(PostFn post, ClockFn clock, TouchCallback touchCallback)
    : m_post(std::move(post)), m_clock(std::move(clock)), m_touchCallback(touchCallback) {
    std::memset(&m_deviceInfo, 0, sizeof m_deviceInfo);
}

CaptureSession::~CaptureSession() {
    MutexLock lock(m_lock);
    m_signImg.reset();
}

void CaptureSession::OnTouchInfo(const TOUCH_INFO& info) {
    RecordEvidence(info);
    if (info.btnId != kPenSample) return OnButton(info);
    bool renderImage;
    {
        MutexLock lock(m_lock);
        renderImage = m_bRenderImage;
    }
    if (renderImage)
        AddImgPoint(info);
    else
        OnRawSample(info);
}

void CaptureSession::OnButton(const TOUCH_INFO& info) {
    ClientId holder;
    {
        // Samples not yet sent belong to the stroke the button interrupts: they are dropped.
        MutexLock lock(m_lock);
        m_touchInfos.clear();
        holder = m_captureHolder;
    }
    TOUCH_INFO press{};
    press.btnId = info.btnId;
    if (holder != kNoClient) m_post(holder, TouchInfoText({press}));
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

void CaptureSession::OnRawSample(const TOUCH_INFO& info) {
    std::string text;
    ClientId holder;
    {
        MutexLock lock(m_lock);
        m_touchInfos.push_back(info);
        if (RawBatchDueLocked(info.pressure)) text = TakeRawBatchLocked();
        holder = m_captureHolder;
    }
    if (!text.empty() && holder != kNoClient) m_post(holder, text);
}

std::string CaptureSession::TakeRawBatchLocked() {
    std::string text = TouchInfoText(m_touchInfos);
    m_touchInfos.clear();
    return text;
}

std::string CaptureSession::TouchInfoText(const std::vector<TOUCH_INFO>& samples) {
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

void CaptureSession::AddImgPoint(TOUCH_INFO info) {
    std::string text;
    ClientId holder;
    {
        MutexLock lock(m_lock);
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
    if (!text.empty() && holder != kNoClient) m_post(holder, text);
}

bool CaptureSession::RawBatchDueLocked(int32_t pressure) const {
    // A lift always flushes, so the page never waits for the rest of a stroke that has ended.
    return pressure == 0 || m_touchInfos.size() >= static_cast<size_t>(m_delivery.batch);
}

bool CaptureSession::PictureDueLocked(int32_t pressure) {
    if (m_delivery.frameMs <= 0) return pressure == 0 || m_touchInfos.size() > kMaxPendingSamples;
    const std::chrono::steady_clock::time_point now = m_clock();
    if (pressure != 0 && m_lastFrame && now - *m_lastFrame < std::chrono::milliseconds(m_delivery.frameMs))
        return false;
    m_lastFrame = now;
    return true;
}

void CaptureSession::EnsureImageLocked() {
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
               static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(kDefaultSignWidth),
               static_cast<long long>(kDefaultSignHeight));
        width = kDefaultSignWidth;
        height = kDefaultSignHeight;
    }
    // The size stays fixed until the image is freed.
    m_signImg = std::make_unique<cv::Mat>(static_cast<int>(height), static_cast<int>(width), CV_8UC3, kWhite);
}

void CaptureSession::UpdateWindowAndDrawLocked(const TOUCH_INFO& info) {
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

void CaptureSession::DrawWindowLocked(int32_t pressure) {
    // A later "GetDeviceInfo" may have stored a level of 0 (or less) while the image exists: keep
    // drawing on the standard scale rather than dividing by it.
    const int64_t level = m_deviceInfo.PressureLevel > 0 ? m_deviceInfo.PressureLevel : kDefaultPressureLevel;
    const int64_t thickness = std::min(static_cast<int64_t>(pressure) * kThicknessSteps / level + 1, kMaxLineThickness);
    for (int i = 0; i < 3; ++i) {
        // Each segment is drawn three times as the window slides, with the thickness of three
        // successive samples.
        DrawSegment(*m_signImg, m_points[i], m_points[i + 1], static_cast<int>(thickness));
    }
}

void CaptureSession::ClearImageLocked() {
    if (!m_signImg) return;
    cv::rectangle(*m_signImg, cv::Point(0, 0), cv::Point(m_signImg->cols, m_signImg->rows), kWhite, cv::FILLED,
                  cv::LINE_8);
}

void CaptureSession::clearImg() {
    MutexLock lock(m_lock);
    ClearImageLocked();
}

void CaptureSession::ResetStrokeLocked() {
    std::fill(std::begin(m_points), std::end(m_points), POINT{});
    m_touchInfos.clear();
}

std::string CaptureSession::TakePendingLocked() {
    if (m_touchInfos.empty()) return std::string();
    if (!m_bRenderImage) return TakeRawBatchLocked();
    m_touchInfos.clear();
    if (!m_signImg) return std::string();
    Json::Value message(Json::objectValue);
    message["func"] = "SignImgInfo";
    message["data"] = CVBase64Utils::Mat2Base64(*m_signImg, ".jpg");
    return jsontext::StyledText(message);
}

void CaptureSession::Start(ClientId holder, bool renderImage, const Delivery& delivery) {
    {
        // Nothing of an earlier capture carries over: a sample that arrived while it ended would
        // otherwise start the new signature with a line from the old pen position.
        MutexLock lock(m_lock);
        ResetStrokeLocked();
        m_bRenderImage = renderImage;
        m_captureHolder = holder;
        m_delivery = delivery;
        m_lastFrame.reset();  // the first sample's picture goes at once
    }
    Sign::CdRegisterTouchInfoCallBack(m_touchCallback);
}

void CaptureSession::complete(bool keepImage) {
    keepImage ? m_evidence.Finish() : m_evidence.DiscardRunning();
    std::string pending;
    ClientId holder;
    {
        MutexLock lock(m_lock);
        // Samples not yet sent belong to the capture that ends: its page gets them now.
        pending = TakePendingLocked();
        ResetStrokeLocked();
        ClearImageLocked();
        if (!keepImage) m_signImg.reset();
        holder = m_captureHolder;
        m_captureHolder = kNoClient;
    }
    if (!pending.empty() && holder != kNoClient) m_post(holder, pending);
    // Outside the lock: the library may hold its own lock around the touch callback, which takes
    // m_lock, and complete runs inside that callback for the pad's buttons 3 and 4.
    Sign::CdUnregisterTouchInfoCallBack(m_touchCallback);
}

bool CaptureSession::HeldBy(ClientId client) {
    MutexLock lock(m_lock);
    return m_captureHolder == client;
}

CaptureSession::ClientId CaptureSession::Holder(DEVICE_INFO* info) {
    MutexLock lock(m_lock);
    if (info != nullptr) *info = m_deviceInfo;
    return m_captureHolder;
}

DEVICE_INFO CaptureSession::DeviceInfo() {
    MutexLock lock(m_lock);
    return m_deviceInfo;
}

void CaptureSession::SetDeviceInfo(const DEVICE_INFO& info) {
    MutexLock lock(m_lock);
    m_deviceInfo = info;
}

void CaptureSession::RecordEvidence(const TOUCH_INFO& info) {
    using inkwise::evidence::EvidenceRecorder;
    if (info.btnId == kPenSample) {
        // Runs inside the touch callback: the library knows the sample's place in its message.
        KDTouchSamplePlace place{};
        if (Sign::CdGetTouchSamplePlace(&place) == 0 && place.count > 0) {
            const EvidenceRecorder::Clock::time_point received{std::chrono::nanoseconds(place.receivedNs)};
            m_evidence.AddSample(info.x, info.y, info.pressure,
                                 {received, place.index, place.count, place.padSampleRate});
        } else {
            m_evidence.AddSample(info.x, info.y, info.pressure);
        }
    } else if (info.btnId == kButtonClear)
        m_evidence.Clear("pad");
    else if (info.btnId != kButtonCancel)  // a cancelled record goes anyway
        m_evidence.AddButton(info.btnId);
}
