/*
 * Asks one reader, through the engine, who it is, what it can do and how its power and tamper
 * stand, and stores the answers in plain fields. Each request blocks in SendAndWait until the
 * engine's poll thread has carried it out, so these calls belong on another thread. Power and
 * tamper are written as a pair under the lock; the identity and capability fields are written
 * without it.
 */
#include "osdp/OsdpDeviceDetails.h"

#include <cstring>
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpCommandCapabilitiesRequest.h"
#include "osdp/OsdpCommandIdRequestReport.h"
#include "osdp/OsdpCommandLocalStatusRequest.h"
#include "osdp/OsdpImpl.h"
#include "osdp/OsdpReplyCapabilitiesReport.h"
#include "osdp/OsdpReplyIdReport.h"
#include "osdp/OsdpReplyLocalStatusReport.h"
#include "platform/MutexLocker.h"

OsdpDeviceDetails::OsdpDeviceDetails() : m_lock(false)
{
}

bool OsdpDeviceDetails::ReadIdAndCapabilities(OsdpImpl& engine)
{
    // The cast gives null for an empty reply and for a reply of another type, so both count as no
    // identity.
    auto id = std::dynamic_pointer_cast<OsdpReplyIdReport>(
        engine.SendAndWait(std::make_shared<OsdpCommandIdRequestReport>(address), kReplyWaitMs));
    const bool gotId = id && id->Code() == OsdpCode::kPdId;
    if (gotId) {
        memcpy(cUid, id->First8(), sizeof(cUid));
        version = id->Version();
        serialNumber = id->SerialNumber();
        vendorCode = id->VendorCode();
        model = id->Model();
        firmwareMajor = id->FirmwareMajor();
        firmwareMinor = id->FirmwareMinor();
        firmwareBuild = id->FirmwareBuild();
    }
    // Asked even when the identity failed, so one lost answer does not cost the fields of the
    // other.
    auto cap = std::dynamic_pointer_cast<OsdpReplyCapabilitiesReport>(
        engine.SendAndWait(std::make_shared<OsdpCommandCapabilitiesRequest>(address), kReplyWaitMs));
    const bool gotCap = cap && cap->Code() == OsdpCode::kPdCap;
    if (gotCap) {
        OsdpReplyCapabilitiesReport::Entry e;
        // The entry is read only after the lookup succeeded. CRC and secure channel need level 1
        // exactly, so level 2 leaves them false; sound and LED accept a level of 1 or more.
        crcCapable = cap->FindCapability(OsdpReplyCapabilitiesReport::kCheckCharacter, e) && e.complianceLevel == 1;
        secureChannelCapable =
            cap->FindCapability(OsdpReplyCapabilitiesReport::kCommunicationSecurity, e) && e.complianceLevel == 1;
        audibleOutputCapable =
            cap->FindCapability(OsdpReplyCapabilitiesReport::kAudibleOutput, e) && e.complianceLevel != 0;
        ledControlCapable = cap->FindCapability(OsdpReplyCapabilitiesReport::kLedControl, e) && e.complianceLevel != 0;
    }
    return gotId && gotCap;
}

bool OsdpDeviceDetails::ReadLocalStatus(OsdpImpl& engine)
{
    auto status = std::dynamic_pointer_cast<OsdpReplyLocalStatusReport>(
        engine.SendAndWait(std::make_shared<OsdpCommandLocalStatusRequest>(address), kReplyWaitMs));
    if (!status || status->Code() != OsdpCode::kLstatr)
        return false;
    SetPowerAndTamper(status->PowerFailure(), status->Tamper());
    return true;
}

void OsdpDeviceDetails::GetPowerAndTamper(bool* power, bool* tamp)
{
    MutexLocker lock(m_lock);
    if (power != nullptr)
        *power = powerFailure;
    if (tamp != nullptr)
        *tamp = tamper;
}

void OsdpDeviceDetails::SetPowerAndTamper(bool power, bool tamp)
{
    // One lock for both flags, so GetPowerAndTamper cannot return a new power state with an old
    // tamper state.
    MutexLocker lock(m_lock);
    powerFailure = power;
    tamper = tamp;
}
