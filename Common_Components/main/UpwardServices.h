// The start-up check of the upward services: every area's table, for the
// modes the board is in.
#pragma once
#include <vector>
#include "platform/CServiceTable.h"

class CController;

// The tables of every area for the composition as it stands.
std::vector<CServiceTable> UpwardServiceTables(const CController& controller);
// Logs each missing entry by name; false when one is missing.
bool CheckUpwardServices(const CController& controller);
