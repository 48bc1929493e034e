// The upload program's build of the JSON object codec, over the layer's
// string class and file stream. It reports parse errors on standard error.
#pragma once
#include "chunksave/AnsiString.h"
#include "chunksave/TFileStreamParity.h"
#include "json/JsonCodec.h"

namespace chunksave {

struct UploadJsonLayer {
    using String = AnsiString;
    using Stream = TFileStreamParity;
    static const bool kReportParseError = true;
};

using JSON = BasicJson<UploadJsonLayer>;

}  // namespace chunksave

extern template class BasicJson<chunksave::UploadJsonLayer>;
