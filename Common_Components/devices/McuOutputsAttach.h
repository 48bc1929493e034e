// Start-up wiring of the board's reader outputs and relays.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "core/IOutputControl.h"

class CMcuCoProcessor;
class CZR900ICM;

// The one shared output driver over the co-processor link, for the outputs
// the board drives (0..15). Null when there is no link.
std::shared_ptr<IOutputControl> AttachMcuOutputs(CMcuCoProcessor* link);

// How the relay component sets board relay 1..4 (state 1 on, 3 off): through
// the I/O control module; the result is the module's (0 without a module).
std::function<int(int relay, uint8_t state)> BoardRelaySetter(CZR900ICM* icm);
