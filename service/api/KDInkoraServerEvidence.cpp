// KDInkoraServer: the evidence requests, and the record a capture starts with. The record follows
// the capture (CaptureSession); "GetSignatureData" hands it to the page that captured it (JSON or
// InkML, bound to a document hash, encrypted to a certificate) and "ShowPadPicture" shows the
// page's picture on the pad, noting its digest in the record. Both run on the pad worker, in the
// order of the page's requests.
#include "CaptureRecordStart.h"
#include "KDInkoraServer.h"

#include "Base64Utils.h"
#include "DocumentHash.h"
#include "EvidenceEnvelope.h"
#include "PadPicture.h"
#include "RecordFormats.h"
#include "Sign.h"
#include "SupportedPads.h"
#include "easylog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using inkwise::evidence::DocumentHash;
using inkwise::evidence::EvidenceEnvelope;
using inkwise::evidence::EvidenceRecorder;
using inkwise::evidence::PadPicture;
using inkwise::evidence::RecordFormats;

// "ret" of the evidence requests besides "0" and the library's codes (docs/signature-record.md).
constexpr int kRetBadMember = -1;  // a member of the request is missing or wrong
constexpr int kRetNoRecord = -30;  // no capture since the page connected
constexpr int kRetCaptureRunning = -31;
constexpr int kRetDiscarded = -32;      // the last capture was cancelled
constexpr int kRetOtherDocument = -33;  // the record is bound to another document, or to none
constexpr int kRetPadUnknown = -123;    // the pad's size was never read
constexpr int kRetSystemCall = 17;      // the library's "System call is failure!"
void Refuse(int ret, const std::string& msg, Json::Value* reply) { SetErrorReply(reply, ret, msg); }

std::string Base64Of(const std::string& bytes) {
    if (bytes.empty()) return std::string();
    size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Base64Utils::Base64Encode(data, bytes.size(), nullptr, &length);
    std::string text(length, '\0');
    Base64Utils::Base64Encode(data, bytes.size(), reinterpret_cast<unsigned char*>(text.data()), &length);
    return text;
}

// A private file for the device library, which takes a picture by path and its kind by the
// name's extension; removed when the object goes.
class PictureFile {
public:
    PictureFile(const std::string& bytes, const char* extension) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string path = std::string(runtime != nullptr && *runtime != '\0' ? runtime : "/tmp") +
                           "/inkwise-picture-XXXXXX" + extension;
        const int fd = mkostemps(path.data(), static_cast<int>(std::strlen(extension)), O_CLOEXEC);
        if (fd < 0) {
            KDLogI("ShowPadPicture: mkostemps(%s) failed: %s", path.c_str(), std::strerror(errno));
            return;
        }
        const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (close(fd) == 0 && written) {
            m_path = path;
        } else {
            KDLogI("ShowPadPicture: writing %s failed", path.c_str());
            unlink(path.c_str());
        }
    }
    ~PictureFile() {
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    // Empty when the file could not be written.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

bool KDInkoraServer::ReadDocHash(const Json::Value& request, std::optional<DocumentHash>* docHash, Json::Value* reply) {
    if (!request.isMember("docHash") || request["docHash"].isNull()) return true;
    const Json::Value& member = request["docHash"];
    if (!member.isObject() || !member["alg"].isString() || !member["value"].isString()) {
        Refuse(kRetBadMember, "docHash must be {\"alg\": \"sha-256\", \"value\": \"<hex>\"}", reply);
        return false;
    }
    std::string error;
    *docHash = DocumentHash::Parse(member["alg"].asString(), member["value"].asString(), &error);
    if (!*docHash) Refuse(kRetBadMember, "docHash: " + error, reply);
    return docHash->has_value();
}

void StartCaptureRecord(EvidenceRecorder& evidence, EvidenceRecorder::Owner owner, const DEVICE_INFO& info,
                        const std::string& origin, const std::optional<DocumentHash>& docHash) {
    inkwise::evidence::PadIdentity pad;
    pad.deviceType = info.DeviceType;
    pad.serial.assign(info.serial, strnlen(info.serial, sizeof info.serial));
    pad.vendorName.assign(info.VendorName, strnlen(info.VendorName, sizeof info.VendorName));
    pad.productName.assign(info.ProductName, strnlen(info.ProductName, sizeof info.ProductName));
    pad.signWidth = info.SignRect.right - info.SignRect.left;
    pad.signHeight = info.SignRect.bottom - info.SignRect.top;
    pad.pressureLevels = info.PressureLevel;
    // The model's nominal rate and signing area, from its USB ids (a rate the pad reports with its
    // samples replaces the nominal one).
    KDPadUsbIdentity usb{};
    if (Sign::CdGetPadUsbIdentity(&usb) == 0) {
        pad.usbVendorId = usb.vendorId;
        pad.usbProductId = usb.productId;
        pad.usbManufacturer.assign(usb.manufacturer, strnlen(usb.manufacturer, sizeof usb.manufacturer));
        pad.usbProduct.assign(usb.product, strnlen(usb.product, sizeof usb.product));
        pad.usbSerial.assign(usb.serial, strnlen(usb.serial, sizeof usb.serial));
        char release[16];
        snprintf(release, sizeof release, "%x.%02x", usb.releaseNumber >> 8, usb.releaseNumber & 0xFF);
        pad.firmware = release;
        if (const PadModel* model = FindPadModel(usb.vendorId, usb.productId)) {
            pad.sampleRate = model->sampleRate;
            pad.sampleRateOrigin = "model";
            pad.activeWidthMm = model->activeWidthMm;
            pad.activeHeightMm = model->activeHeightMm;
        }
    }
    evidence.Start(owner, pad, origin, docHash);
}

void KDInkoraServer::OnGetSignatureData(const PageRequest& page, Json::Value* reply) {
    const ClientId client = page.client;
    const Json::Value& request = page.call->request;
    std::string format = "json";
    if (request.isMember("format")) format = request["format"].isString() ? request["format"].asString() : "";
    if (format != "json" && format != "inkml")
        return Refuse(kRetBadMember, "format must be \"json\" or \"inkml\"", reply);
    std::optional<DocumentHash> docHash;
    if (!ReadDocHash(request, &docHash, reply)) return;
    const Json::Value& cert = request["recipientCert"];
    if (!cert.isNull() && (!cert.isString() || cert.asString().empty()))
        return Refuse(kRetBadMember, "recipientCert must be a PEM certificate text", reply);

    // Only the page's own records: another page's are none of its business.
    const EvidenceRecorder::Result current = m_access.Capture().Evidence().Current(client);
    switch (current.state) {
        case EvidenceRecorder::State::kNone:
            return Refuse(kRetNoRecord, "no signature captured yet", reply);
        case EvidenceRecorder::State::kEmpty:
            return Refuse(kRetNoRecord, "nothing was captured: the capture was confirmed without a stroke", reply);
        case EvidenceRecorder::State::kRunning:
            return Refuse(kRetCaptureRunning, "the capture is still running: confirm it first", reply);
        case EvidenceRecorder::State::kDiscarded:
            return Refuse(kRetDiscarded,
                          "the signature was discarded (" + (current.why.empty() ? "cancelled" : current.why) + ")",
                          reply);
        case EvidenceRecorder::State::kFinished:
            break;
    }
    // The record is bound to the document named at the capture's start and to no other: a
    // document named only now, after the signing, proves nothing of what the signer saw.
    const std::optional<DocumentHash>& bound = current.record->Info().docHash;
    if (docHash && !bound)
        return Refuse(kRetOtherDocument,
                      "the signature is bound to no document: name it with docHash when the capture starts "
                      "(SetCmdToDevice flag 1)",
                      reply);
    if (docHash && !(*docHash == *bound))
        return Refuse(kRetOtherDocument,
                      "the signature is bound to another document (" + bound->Alg() + " " + bound->Hex() + ")", reply);
    std::string bytes =
        format == "json" ? RecordFormats::ToJson(*current.record) : RecordFormats::ToInkml(*current.record);
    if (cert.isString()) {
        std::string der, error;
        if (!EvidenceEnvelope::Seal(bytes, cert.asString(), &der, &error))
            return Refuse(kRetBadMember, "recipientCert: " + error, reply);
        bytes.swap(der);
    }
    (*reply)["ret"] = "0";
    (*reply)["format"] = format;
    (*reply)["encrypted"] = cert.isString();
    (*reply)["data"] = Base64Of(bytes);
}

void KDInkoraServer::OnShowPadPicture(const PageRequest& page, Json::Value* reply) {
    const ClientId client = page.client;
    const Json::Value& request = page.call->request;
    if (!request["data"].isString())
        return Refuse(kRetBadMember, "data must be the Base64 text of a PNG or JPEG file", reply);
    std::string bytes, error;
    const std::optional<PadPicture> picture = PadPicture::FromBase64(request["data"].asString(), &bytes, &error);
    if (!picture) return Refuse(kRetBadMember, error, reply);
    // The picture is what another page's signer sees.
    DEVICE_INFO info;
    if (m_access.RefuseIfHeld(client, reply, &info)) return;
    const int64_t width = info.SignRect.right - info.SignRect.left;
    const int64_t height = info.SignRect.bottom - info.SignRect.top;
    if (width <= 0 || height <= 0)
        return Refuse(kRetPadUnknown, "the pad's size is not known: send GetDeviceInfo first", reply);
    if (picture->Width() != width || picture->Height() != height)
        return Refuse(kRetBadMember,
                      "the picture is " + std::to_string(picture->Width()) + "x" + std::to_string(picture->Height()) +
                          "; the pad's screen is " + std::to_string(width) + "x" + std::to_string(height),
                      reply);
    // The pad gets only pictures that decode cleanly, within its screen.
    if (!picture->Decodes(bytes, static_cast<int32_t>(width), static_cast<int32_t>(height), &error))
        return Refuse(kRetBadMember, error, reply);
    // From the first picture on, the pad is this page's until its capture ends or it goes (at
    // most the picture's hold without a capture).
    m_access.HoldPad(page);
    const PictureFile file(bytes, picture->Extension());
    if (file.Path().empty())
        return Refuse(kRetSystemCall, "the picture could not be handed to the device library", reply);
    const int ret = Sign::CdSetDeskTopPic(file.Path().c_str());
    (*reply)["ret"] = std::to_string(ret);
    if (ret != 0) return;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    m_access.Capture().Evidence().NotePicture(
        client, {picture->Sha256(), picture->FormatName(), picture->Width(), picture->Height(), now});
    (*reply)["sha256"] = picture->Sha256();
}
