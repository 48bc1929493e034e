/*
 * Connects the reader outputs to the co-processor link and the board relays to the I/O control
 * module.
 */
#include "devices/McuOutputsAttach.h"

#include "devices/CMcuOutputControl.h"
#include "devices/CZR900ICM.h"

std::shared_ptr<IOutputControl> AttachMcuOutputs(CMcuCoProcessor* link)
{
    if (link == nullptr)
        return nullptr;
    return std::make_shared<CMcuOutputControl>(link);
}

std::function<int(int relay, uint8_t state)> BoardRelaySetter(CZR900ICM* icm)
{
    // The null test runs at each call, and the lambda keeps the raw pointer, so the module must
    // outlive the returned function.
    return [icm](int relay, uint8_t state) { return icm != nullptr ? icm->SetRelayOutput(relay, state) : 0; };
}
