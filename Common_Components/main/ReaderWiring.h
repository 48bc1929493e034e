// Start-up wiring of the co-processor link and the card readers: who reads
// the reader channels, who decodes, who handles the controller events.
#pragma once

class CController;
class CCoreProtocol;
class CMcuCoProcessor;

// With the controller built and the link up (link may be null: no
// co-processor): sets the card drivers' hooks to the link, creates the 16
// readers with their drivers (readers 1-4 program their co-processor
// channels), gives the link the readers' formats for its answer lengths,
// installs the handlers of controller events 1 (input states) and 4 (reader
// data) and the owners of CardReaders.DAT and CardDrivers.DAT, and applies
// the reader configurations.
void WireCardReaders(CController* controller, CMcuCoProcessor* link);
// The reverse, before the controller or the link goes away.
void UnwireCardReaders(CController* controller, CMcuCoProcessor* link);

// With the doors, the relays and the host protocol built: what a reader
// reports beyond its card data reaches its door (reader tamper, keypad
// activations as door events), the relays (keypad activations), the door's
// definition (arm and postpone request keys) and the host protocol (the
// raw capture that maintenance command 3 asks for, reported with event 21).
void WireReaderServices(CController* controller, CCoreProtocol* protocol);
