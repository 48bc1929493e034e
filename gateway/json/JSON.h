// The controller's build of the JSON object codec, over the platform
// string class and checksummed file stream.
#pragma once
#include "json/JsonCodec.h"
#include "platform/AnsiString.h"
#include "platform/TFileStreamParity.h"

struct ControllerJsonLayer {
    using String = AnsiString;
    using Stream = TFileStreamParity;
    static const bool kReportParseError = false;
};

extern template class BasicJson<ControllerJsonLayer>;
using _PostStruct = BasicPostStruct<AnsiString>;
using JSON = BasicJson<ControllerJsonLayer>;
