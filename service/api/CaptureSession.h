// CaptureSession: one page's signature capture: the pen samples, the stroke window and image, the
// live messages to the capturing page, and the samples of the capture's evidence record.
#pragma once

#include "EvidenceRecorder.h"
#include "InkwiseDevice.h"
#include "Mutex.h"
#include "PageLink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

// One point of the stroke window. (0, 0) marks an empty window.
struct POINT {
    int32_t x = 0;
    int32_t y = 0;
};

// How a capture's messages are paced. The defaults send a "TouchInfo" batch or a picture at every
// lift and once eleven samples are pending. batch (raw-point mode, kMinBatch to kMaxBatch): a batch
// goes once that many samples are pending. frameMs (image mode, kMinFrameMs to kMaxFrameMs; 0:
// off): a picture goes at every lift and with the first sample at least frameMs after the last
// picture, however many samples that is.
struct CaptureDelivery {
    static constexpr int kMinBatch = 1;
    static constexpr int kMaxBatch = 11;  // the batch of a capture that asks for none
    static constexpr int kMinFrameMs = 16;
    static constexpr int kMaxFrameMs = 1000;
    int batch = kMaxBatch;
    int frameMs = 0;
};

// The capture of the page that started it (the holder): its samples become "TouchInfo" batches
// (raw-point mode) or "SignImgInfo" JPEG images (image mode) sent to that page only, with the pad's
// button presses. Who may start a capture, and who holds the pad otherwise, the pad access
// (PadAccess) decides. The samples and buttons also go into the running evidence record, which
// the pad access starts (StartCaptureRecord) before the capture.
//
// Threads: Start and SetDeviceInfo run on the pad worker; OnTouchInfo on the library's receive
// thread (the touch callback); complete and clearImg on either; the rest on any thread. Every
// member state is guarded by m_lock, a leaf: it is never held across a library call, a send to a
// page or another lock (the evidence recorder has its own lock, taken without m_lock).
class CaptureSession {
public:
    using ClientId = PageLink::ClientId;
    using Delivery = CaptureDelivery;
    // Hands a text to a page (any thread; never waits for the server thread).
    using PostFn = std::function<void(ClientId client, const std::string& text)>;
    // The clock that paces pictures (Delivery::frameMs); called under m_lock on the receive thread.
    using ClockFn = std::function<std::chrono::steady_clock::time_point()>;
    // The library's touch callback, registered while a capture runs.
    using TouchCallback = int (*)(TOUCH_INFO);

    CaptureSession(PostFn post, ClockFn clock, TouchCallback touchCallback);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Pad worker: holder's capture begins with an empty stroke window and no pending samples, in
    // image mode when renderImage, its messages paced as delivery says; the touch callback is
    // registered.
    void Start(ClientId holder, bool renderImage, const Delivery& delivery) EXCLUDES(m_lock);
    // Any thread: sends the samples still pending (a "TouchInfo" batch, or in image mode the image
    // that holds them) to the capture's page, empties the stroke window, clearImg(), frees the image
    // unless keepImage, releases the capture and ends it by unregistering the touch
    // callback. The evidence record is finished (keepImage) or dropped.
    void complete(bool keepImage) EXCLUDES(m_lock);
    // Any thread: fills the image white if there is one; the stroke window stays.
    void clearImg() EXCLUDES(m_lock);
    // Library receive thread: one pen sample or button press.
    void OnTouchInfo(const TOUCH_INFO& info) EXCLUDES(m_lock);

    // Whether client's capture runs. Any thread.
    bool HeldBy(ClientId client) EXCLUDES(m_lock);
    // The capturing page (kNoClient: no capture). Any thread. info, when given, gets the pad's
    // information read at the same moment.
    ClientId Holder(DEVICE_INFO* info = nullptr) EXCLUDES(m_lock);
    // The pad's last successful "GetDeviceInfo" (zeros when never read). Any thread.
    DEVICE_INFO DeviceInfo() EXCLUDES(m_lock);
    void SetDeviceInfo(const DEVICE_INFO& info) EXCLUDES(m_lock);

    // The capture's record and each page's last one; thread-safe itself. Follows Start, the
    // clears (flag and button 2), complete (3 keeps it; 4 and a new page drop it) and the end of
    // its page (Forget).
    inkwise::evidence::EvidenceRecorder& Evidence() { return m_evidence; }

    // Default geometry when the pad's information was never read.
    static constexpr int32_t kDefaultPressureLevel = 2048;
    static constexpr int64_t kDefaultSignWidth = 800;
    static constexpr int64_t kDefaultSignHeight = 480;
    // Largest image side accepted from the pad's geometry (a larger one uses the default size).
    static constexpr int64_t kMaxImageSide = 8192;
    // A message is sent once more than this many samples are pending.
    static constexpr size_t kMaxPendingSamples = 10;
    static_assert(CaptureDelivery::kMaxBatch == kMaxPendingSamples + 1, "the default batch is the largest");

private:
    static constexpr ClientId kNoClient = PageLink::kNoClient;

    // Library receive thread: a pen sample or button press goes into the running record.
    void RecordEvidence(const TOUCH_INFO& info);

    // Library receive thread: the parts of OnTouchInfo.
    void OnButton(const TOUCH_INFO& info) EXCLUDES(m_lock);
    void OnRawSample(const TOUCH_INFO& info) EXCLUDES(m_lock);
    // Draws the sample and sends the image when due.
    void AddImgPoint(TOUCH_INFO info) EXCLUDES(m_lock);
    // Whether the pending samples go now (the newest, pressure, just arrived).
    bool RawBatchDueLocked(int32_t pressure) const REQUIRES(m_lock);
    bool PictureDueLocked(int32_t pressure) REQUIRES(m_lock);

    void EnsureImageLocked() REQUIRES(m_lock);
    void UpdateWindowAndDrawLocked(const TOUCH_INFO& info) REQUIRES(m_lock);
    void DrawWindowLocked(int32_t pressure) REQUIRES(m_lock);
    void ClearImageLocked() REQUIRES(m_lock);
    std::string TakeRawBatchLocked() REQUIRES(m_lock);
    // The message for the samples not yet sent ("" when none), which are then no longer pending.
    std::string TakePendingLocked() REQUIRES(m_lock);
    void ResetStrokeLocked() REQUIRES(m_lock);
    static std::string TouchInfoText(const std::vector<TOUCH_INFO>& samples);

    const PostFn m_post;
    const ClockFn m_clock;
    const TouchCallback m_touchCallback;

    Mutex m_lock;
    std::unique_ptr<cv::Mat> m_signImg GUARDED_BY(m_lock);    // null until the first image sample
    POINT m_points[4] GUARDED_BY(m_lock);                     // oldest first, P3 (0, 0): no stroke
    std::vector<TOUCH_INFO> m_touchInfos GUARDED_BY(m_lock);  // samples since the last send
    bool m_bRenderImage GUARDED_BY(m_lock) = false;           // image mode
    DEVICE_INFO m_deviceInfo GUARDED_BY(m_lock);              // last successful "GetDeviceInfo"
    ClientId m_captureHolder GUARDED_BY(m_lock) = kNoClient;  // page that started the capture
    Delivery m_delivery GUARDED_BY(m_lock);                   // pacing of the running capture
    // When the last picture of a frameMs capture went (none yet: empty).
    std::optional<std::chrono::steady_clock::time_point> m_lastFrame GUARDED_BY(m_lock);

    inkwise::evidence::EvidenceRecorder m_evidence{INKWISE_VERSION};
};
