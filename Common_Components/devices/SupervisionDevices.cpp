/*
 * Fills two sets of hooks with small lambdas that pass calls on to the power monitor and the
 * co-processor link. The lambdas keep raw pointers, so nothing is called while connecting, and a
 * device must live as long as the hooks that name it.
 */
#include "devices/SupervisionDevices.h"

#include <cstring>
#include "devices/CMcuCoProcessor.h"
#include "devices/CZR900PMM.h"
#include "devices/McuCommand.h"

void ConnectSupervisionDevices(SupervisionDevices& devices, CZR900PMM* powerMonitor, CMcuCoProcessor* link)
{
    if (powerMonitor != nullptr) {
        // The hook answers true once the call has been made; no result of the switching is looked
        // at.
        devices.readerPowerOn = [powerMonitor] {
            powerMonitor->ReaderPowerOn();
            return true;
        };
        devices.readerPowerOff = [powerMonitor] {
            powerMonitor->ReaderPowerOff();
            return true;
        };
    }
    if (link == nullptr)
        return;
    // Set only when there is a link, so the hook's presence and its answer agree.
    devices.mcuLinked = [] { return true; };
    devices.mcuEnabled = [link] { return link->IsEnabled(); };
    devices.mcuCommunicationFailure = [link] { return link->GetCommunicationFailure(); };
    devices.mcuSetEnabled = [link](bool on) { link->SetEnabled(on); };
    devices.mcuSetCommunicationFailure = [link](bool on) { link->SetCommunicationFailure(on); };
    devices.mcuSetReaderPower = [link](bool on) { link->SetReaderPower(on); };
    devices.mcuFirmwareResult = [link] { return link->GetFirmwareUpdateResult(); };
    devices.mcuReadStatus = [link](uint8_t* status) { return link->ReadStatus(status); };
    devices.mcuReadVersion = [link](uint8_t* answer) {
        // On a failed read the caller's buffer stays untouched; on success it must have room for
        // kMcuVersionSize bytes.
        if (!link->ReadVersion(true))
            return false;
        memcpy(answer, link->VersionAnswer(), kMcuVersionSize);
        return true;
    };
    devices.mcuWaitReady = [link] { link->WaitReady(); };
}

// Here waitReady passes the link's result on, while the supervision's hook above drops it.
void ConnectCoProcessorStatus(CController::CoProcessorHooks& hooks, CMcuCoProcessor* link)
{
    if (link == nullptr)
        return;
    hooks.setEnabled = [link](bool on) { link->SetEnabled(on); };
    hooks.waitReady = [link] { return link->WaitReady(); };
    hooks.communicationFailure = [link] { return link->GetCommunicationFailure(); };
    hooks.setCommunicationFailure = [link](bool on) { link->SetCommunicationFailure(on); };
    hooks.reset = [link] { return link->Reset(); };
    hooks.clearRestartPending = [link] { link->ClearRestartPending(); };
    hooks.sendConfiguration = [link] { return link->SendConfiguration(); };
}
