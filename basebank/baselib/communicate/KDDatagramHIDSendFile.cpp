// The link's outgoing file transfer entry points.
//
// The outgoing transfer itself (announcement, transfer thread, waits for the pad's replies) is
// not part of this unit yet: SendFile refuses honestly, so no transfer ever runs, and
// StopSendFile only abandons the current reception as it must in every case.
#include "KDDatagramHID.h"

#include "baselib.h"

bool KDDatagramHID::IsSendingFile() { return m_bStopSendFile == 0; }

bool KDDatagramHID::SendFile(unsigned short /*appId*/, const char* filePath, const char* /*fileName*/,
                             bool /*isDir*/, int /*fileType*/, KDSendFileCallback /*callback*/) {
    if (!IsOpen()) return false;
    KDLogI("KDDatagramHID::SendFile %s refused: outgoing file transfer not available",
           filePath != nullptr ? filePath : "(null)");
    return false;
}

bool KDDatagramHID::StopSendFile(unsigned short /*appId*/, int /*code*/, const char* /*message*/) {
    // No transfer can be running, so there is no record to report a stop for.
    PacketLoss(false);
    return true;
}
