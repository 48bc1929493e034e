// The upward services of the web area: the hooks of the web request server
// and of the firmware reload that the program's composition fills. The
// start-up checks this table.
#pragma once
#include "platform/CServiceTable.h"

class CFirmwareReload;
class CWebProtocol;

// web is null when the host-link mode runs no web server (its entries are
// then not needed); reload may be null with it.
CServiceTable WebServiceTable(CWebProtocol* web, const CFirmwareReload* reload);
