// The link's receive side for file-layer traffic: routing of file-layer messages, file-data
// reports, closing and abandoning a reception, and the loss report.
//
// The incoming file transfer (accepting an announcement, storing data, the digest check) is not
// part of this unit yet: announcements are parsed and ignored, so no receive record is ever
// opened and every file-data report ends its run. Replies for the outgoing side are handed over.
#include "KDDatagramHID.h"

#include "baselib.h"

#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Leading decimal number of a string member ("ret": "0"); a missing member or a string without
// a number reads as 0, an integral JSON number is taken as it is, any other type reads as 0.
int LeadingInt(const Json::Value& value) {
    if (value.isString()) return static_cast<int>(strtol(value.asCString(), nullptr, 10));
    if (value.isInt()) return value.asInt();
    return 0;
}

}  // namespace

void KDDatagramHID::ParsFileData(unsigned char* message, int length) {
    CloseFileData(false);  // every file-layer message ends an announced or running reception
    if (message == nullptr || length <= 0) return;

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(message);
    if (!reader->parse(text, text + length, &root, &errors) || !root.isObject()) {
        KDLogI("ParsFileData:: not a JSON object, ignored");
        return;
    }
    const Json::Value& func = root["func"];
    const std::string name = func.isString() ? func.asString() : std::string();
    if (name == "file_info_result" || name == "file_result") {
        HandFileReplyToSender(LeadingInt(root["ret"]));
        return;
    }
    if (name == "file_info") {
        KDLogI("ParsFileData:: file_info ignored: incoming file transfer not available");
    }
}

void KDDatagramHID::HandFileReplyToSender(int ret) {
    // Runs on the consumer thread. The mutex and semaphore exist only while the link is open
    // (Deinit closes the device after joining the consumer and before destroying them).
    if (!IsOpen()) return;
    pthread_mutex_lock(&mFileMutex);
    if (m_nFileRet != -1) {
        m_nFileRet = ret;
        sem_post(&pFileSem);
    }
    pthread_mutex_unlock(&mFileMutex);
}

void KDDatagramHID::DealwithFileData(unsigned char* /*report*/, unsigned short /*cmdId*/, unsigned short /*flag*/,
                                     unsigned short /*length*/, unsigned long /*offset*/) {
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    if (m_pRecvFile == nullptr || m_pRecvFile->pFile == nullptr) {
        PacketLoss(true);  // nothing is open, so nothing is reported
        return;
    }
    // An open record needs the incoming transfer, which does not store data yet: end the run
    // without pretending the data was kept.
    KDLogI("DealwithFileData:: storing received file data not available");
    PacketLoss(false);
}

void KDDatagramHID::CloseFileData(bool lost) {
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    if (m_pRecvFile == nullptr) return;
    if (m_pRecvFile->pFile != nullptr) {
        if (lost) {
            m_lossInfo = LOSSFILEINFO(m_pRecvFile->file_name, m_pRecvFile->file_type, m_pRecvFile->start_offset,
                                      static_cast<int64_t>(m_nCurDataSize));
            SendLossFileInfo();
        }
        fclose(m_pRecvFile->pFile);
        m_pRecvFile->pFile = nullptr;
    }
    delete m_pRecvFile;
    m_pRecvFile = nullptr;
}

void KDDatagramHID::PacketLoss(bool lost) {
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    CloseFileData(lost);
    ResetReassembly();
}

void KDDatagramHID::SendLossFileInfo() {
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        if (m_lossInfo.file_name.empty()) return;
        Json::Value report;
        report["func"] = "file_result";
        report["ret"] = "34";
        report["msg"] = "PACKETLOSS";
        report["file_name"] = m_lossInfo.file_name;
        report["file_type"] = m_lossInfo.file_type;
        report["cur_offset"] = std::to_string(m_lossInfo.cur_offset);
        report["start_offset"] = std::to_string(m_lossInfo.start_offset);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::StyledWriter writer;  // the pad expects the styled layout
#pragma GCC diagnostic pop
        text = writer.write(report);
    }
    Send(0, reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size()), true);
}
