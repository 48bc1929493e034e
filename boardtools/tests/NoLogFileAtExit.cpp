// The test program leaves no ZR-5.log in the folder it runs in.
#include "platform/DebugLog.h"

namespace {
const bool kLogFileOff = (DebugLog::Instance().SetWriteOnExit(false), true);
}
