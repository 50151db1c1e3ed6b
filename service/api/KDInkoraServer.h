// KDInkoraServer: the service's WebSocket server object, request dispatcher and signature capture.
#pragma once

#include "InkwiseDevice.h"
#include "WsServer.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Gives meaning to the page's JSON requests: each frame is one request, answered by one styled
// JSON reply sent to every connected page. While capture runs it turns the pad's pen samples into
// "TouchInfo" batches (raw-point mode) or "SignImgInfo" JPEG images (image mode).
//
// Threads: HandlerWsMsg and the connection hooks run on the WebSocket server thread, which alone
// makes the library's blocking requests. touch_info_fun and evaluate_func run on the library's
// receive thread, device_status_func on its hot-plug timer thread; they only send (never wait for
// the server thread) and take m_captureLock for short steps. m_captureLock is never held across a
// library call.
class KDInkoraServer : public WsServer {
public:
    // The process-wide dispatcher, created on the first call (any thread). The first call makes
    // the first library call (registering the device status callback). Never destroyed.
    static KDInkoraServer* get_instance();

    ~KDInkoraServer() override;

    // Server thread: one frame from a page.
    void HandlerWsMsg(const std::string& msg) override;
    // Server thread: nothing to do.
    void OnServerStated() override;
    // Server thread: a page connects while none is connected; drops the previous page's capture.
    void OnConConnect() override;
    // Thread calling CloseServer: nothing to do.
    void OnServerClosed() override;

    // Library receive thread: the pad reported the evaluation.
    static void evaluate_func(int ret, int choice, int flag);
    // Library hot-plug timer thread: the pad was attached (1) or removed (0). Nothing to do.
    static void device_status_func(int status);
    // Library receive thread: one pen sample or button press while capture runs. Returns 1.
    static int touch_info_fun(TOUCH_INFO info);

    // Any thread: fills the image white if there is one; the stroke window stays.
    void clearImg();
    // Server thread: a capture begins with an empty stroke window and no pending samples, in
    // image mode when renderImage.
    void startCapture(bool renderImage);
    // Any thread: sends the samples still pending (a "TouchInfo" batch, or in image mode the image
    // that holds them) to the pages, empties the stroke window, clearImg(), frees the image unless
    // keepImage, and ends capture by unregistering the touch callback.
    void complete(bool keepImage);

    // Default geometry when the pad's information was never read.
    static constexpr int32_t kDefaultPressureLevel = 2048;
    static constexpr int64_t kDefaultSignWidth = 800;
    static constexpr int64_t kDefaultSignHeight = 480;
    // Largest image side accepted from the pad's geometry (a larger one uses the default size).
    static constexpr int64_t kMaxImageSide = 8192;
    // A message is sent once more than this many samples are pending.
    static constexpr size_t kMaxPendingSamples = 10;

protected:
    KDInkoraServer();

    // Hands one serialised message to every connected page (SendToWSClient). bLog asks for a log
    // entry. Any thread; never waits for the server thread. Tests override it to record messages.
    virtual void PostToPages(const std::string& text, bool bLog);

    // Points the static callbacks at server (null: nowhere) for tests that build their own
    // instance instead of the process-wide one.
    static void SetInstanceForTest(KDInkoraServer* server);

    // Serialises value in the styled layout: one member per line, three-space indentation,
    // members in ascending key order, a final newline.
    static std::string StyledText(const Json::Value& value);

private:
    // Result of reading an integer member of a request.
    struct IntMember {
        bool valid = true;  // false: present but not an integer the service accepts
        int value = 0;
    };
    static IntMember ReadIntMember(const Json::Value& request, const char* key, int absentValue);
    static void RejectMember(const char* key, bool numericRet, Json::Value* reply);

    // Server thread: request handlers; each fills reply (which holds "func" already).
    void OnGetDeviceStatus(Json::Value* reply);
    void OnGetDeviceInfo(Json::Value* reply);
    void OnSetCmdToDevice(const Json::Value& request, Json::Value* reply);
    void OnSetEvaluateCmd(const Json::Value& request, Json::Value* reply);

    // Library receive thread: the body of touch_info_fun.
    void OnTouchInfo(const TOUCH_INFO& info);
    void OnButton(const TOUCH_INFO& info);
    void OnRawSample(const TOUCH_INFO& info);
    // Draws the sample and sends the image when due.
    void AddImgPoint(TOUCH_INFO info);

    // REQUIRES: m_captureLock held.
    void EnsureImageLocked();
    void UpdateWindowAndDrawLocked(const TOUCH_INFO& info);
    void DrawWindowLocked(int32_t pressure);
    void ClearImageLocked();
    std::string TakeRawBatchLocked();
    // The message for the samples not yet sent ("" when none), which are then no longer pending.
    std::string TakePendingLocked();
    void ResetStrokeLocked();

    static std::string TouchInfoText(const std::vector<TOUCH_INFO>& samples);

    std::mutex m_captureLock;
    std::unique_ptr<cv::Mat> m_signImg;    // guarded by m_captureLock; null until the first image sample
    POINT m_points[4];                     // guarded by m_captureLock; oldest first, P3 (0, 0): no stroke
    std::vector<TOUCH_INFO> m_touchInfos;  // guarded by m_captureLock; samples since the last send
    bool m_bRenderImage = false;           // guarded by m_captureLock; image mode
    DEVICE_INFO m_deviceInfo;              // guarded by m_captureLock; last successful "GetDeviceInfo"

    static std::atomic<KDInkoraServer*> m_instance_ptr;
    static std::mutex llock;  // guards the creation of m_instance_ptr
};
