// ipsetup: turns the network settings of the flash IP sector into the network
// manager's service file. Two board jumpers force the factory address.
#pragma once
#include <cstdint>
#include "core/VarlixSystem.h"
#include "platform/AnsiString.h"

// The jumper bytes as the boot loader left them in the board data window.
extern uint8_t g_JumperJP2;
extern uint8_t g_JumperJP3;

const char kConnmanFolder[] = "/var/lib/connman/";
const char kConnmanConfig[] = "/var/lib/connman/default.config";

// The IP configuration record from the IP sector partition; false when the
// partition cannot be read.
bool LoadIPData(_VarlixSystem& record);
// The factory record in memory (DHCP, no name server); 0.
int ResetFactoryDefaultIP(_VarlixSystem& record);
// Checks a dotted-quad text in place: clears it when it is no address text,
// and clears "0.0.0.0" and "255.255.255.255" when rejectSpecial is set.
void ValidateIpValue(char* text, bool rejectSpecial);
// Builds the service file's text from the record (a record that is damaged
// is replaced by the factory record in memory). extra is left empty.
void ChangeEthernetParam(_VarlixSystem& record, bool factoryMode, AnsiString& text, AnsiString& extra);
// Reads the jumpers and the record and builds the text; false when the IP
// sector could not be read (text untouched then).
bool EthernetParam(AnsiString& text, AnsiString& extra);
// The program: writes the service file; the exit code, always 0.
int RunIpSetup();
