// CaptureRecordStart: the evidence record a capture begins with (KDInkoraServerEvidence.cpp).
#pragma once

#include "DocumentHash.h"
#include "EvidenceRecorder.h"
#include "InkwiseDevice.h"

#include <optional>
#include <string>

// Pad worker: owner's capture gets a new running record: the pad as its last "GetDeviceInfo" read
// it (info) and as its USB identity names it (the model's nominal rate and signing area), the
// page's origin, and the document the page named.
void StartCaptureRecord(inkwise::evidence::EvidenceRecorder& evidence, inkwise::evidence::EvidenceRecorder::Owner owner,
                        const DEVICE_INFO& info, const std::string& origin,
                        const std::optional<inkwise::evidence::DocumentHash>& docHash);
