// Firmware reload from the web pages: a controller image or an expansion-
// module firmware that the browser uploaded into the web site folder is
// checked and handed on. A controller image goes into the host's firmware
// receive buffer; once the web configuration has been saved (a job of the
// web service thread) the controller installs it and restarts. A module
// firmware goes to the module poller.
#pragma once
#include <cstdint>
#include <functional>
#include "json/JSON.h"
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

class CCoreProtocol;

struct FirmwareReloadServices {
    // The host command set that owns the firmware receive buffer.
    CCoreProtocol* protocol = nullptr;
    // Queues the web job that writes the configuration file to NAND (kind 1,
    // subkind 1, argument 0); after writing it the service thread calls
    // InstallPendingImage. Unset: no image is accepted.
    std::function<void()> queueConfigurationSave;
    // The module poller takes a copy of a module firmware (giving back the
    // image it held); false when it could not. Unset: there is no poller.
    std::function<bool(const uint8_t* image, uint32_t length)> setModuleFirmware;
};

class CFirmwareReload {
public:
    static const char kUploadFolder[];            // "/RamDisk/HTML/"
    static const uint32_t kModuleSumAt = 126;     // u16 sum of every other byte
    static const uint32_t kModuleKindAt = 9;      // the module kind the firmware is for
    static const uint16_t kModuleFirmwareType = 28;

    explicit CFirmwareReload(const FirmwareReloadServices& services);
    const FirmwareReloadServices& Services() const { return m_services; }
    CFirmwareReload(const CFirmwareReload&) = delete;
    CFirmwareReload& operator=(const CFirmwareReload&) = delete;

    // Handlers of the web operations "ReloadFirmware" and "ReloadModuleFirmware":
    // the uploaded file's name is the request's "ComponentNumber" text.
    AnsiString ReloadFirmware(const JSON& request);
    AnsiString ReloadModuleFirmware(const JSON& request);

    // The controller image in the upload folder: checked as an OS image block
    // for "L901", kept in the receive buffer and the configuration save
    // queued. {"Result":"Success"} or {"Result":"Error"}; the upload is
    // removed either way (a name that leaves the folder is refused untouched).
    AnsiString ReloadFirmware(const AnsiString& fileName);
    // The module firmware in the upload folder: its sum checked, handed to
    // the poller and announced (controller event 26, type 28, the module kind).
    AnsiString ReloadModuleFirmware(const AnsiString& fileName);

    // The payload of the accepted image inside the receive buffer, or null.
    const uint8_t* PendingFirmwareImage() const;
    // Service thread, after the configuration file was written: the pending
    // image goes to the controller for installation (controller event 30 with
    // its offset in the buffer). False when none is pending or the receive
    // buffer no longer holds it; the owner stops serving requests on true.
    bool InstallPendingImage();

    // A file name that stays inside the upload folder: not empty, no "/",
    // "\" or "..".
    static bool IsPlainFileName(const AnsiString& name);

private:
    // The board path of an upload; false (logged) for a name that leaves the folder.
    static bool UploadPath(const AnsiString& fileName, AnsiString* path);
    static bool RemoveUpload(const AnsiString& boardPath);

    FirmwareReloadServices m_services;
    mutable PThreadMutex m_lock;
    const uint8_t* m_pendingImage = nullptr;
};
