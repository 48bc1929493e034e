// Connects the host's firmware download to the controller: the receive
// buffer that the installation reads, the events that save, unpack and
// install a received file, and the owner of component types 26 and 27.
#pragma once

class CController;
class CCoreProtocol;

void RegisterFirmwareDownload(CController* controller, CCoreProtocol* protocol);
