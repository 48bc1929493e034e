// The upward services of the devices area: every hook through which the
// co-processor link, the I/O control module, the SPI expansion modules and
// the RS-485 module poller reach other areas. The program's composition
// fills them; the start-up checks this table.
#pragma once
#include "platform/CServiceTable.h"

class CMcuCoProcessor;
class CModulesPoll;
class CSpiExpansionModules;

// Each object may be null: the link when the board has no co-processor,
// the SPI modules and the poller while they do not exist (their entries are
// then not needed).
CServiceTable DevicesServiceTable(const CMcuCoProcessor* link, const CSpiExpansionModules* spi,
                                  const CModulesPoll* poller);
