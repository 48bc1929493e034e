// A test program or fuzz target must not leave a ZR-5.log in the folder it
// runs in: the process-wide logger is told at start-up not to write its file
// at exit. Every test program and fuzz target is built with this file.
#include "platform/DebugLog.h"

namespace {
const bool kLogFileOff = (DebugLog::Instance().SetWriteOnExit(false), true);
}
