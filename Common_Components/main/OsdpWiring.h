// Start-up wiring of the OSDP reader side: the OSDP mode switch, the bus
// rate, OsdpReaders.DAT (component type 35), the host's scan request and
// what the adapter needs of the doors and the reader outputs.
#pragma once
#include <functional>
#include <memory>

class CController;
class ControllerWrapper;

// attachBoardOutputs gives the reader outputs their board drivers again
// (OSDP mode off); it may be empty.
void WireOsdpReaders(CController* controller, std::shared_ptr<ControllerWrapper> listener,
                     std::function<void()> attachBoardOutputs);
// The reverse, before the controller goes away (the OSDP controller stops).
void UnwireOsdpReaders(CController* controller, const std::shared_ptr<ControllerWrapper>& listener);
// Off: the OSDP controller stops; on: it starts. Then the reader outputs
// get the drivers of the mode.
void SetOsdpMode(CController* controller, const std::shared_ptr<ControllerWrapper>& listener, bool on);
