/*
 * Emits the codec's code once, matching the header's extern template declaration.
 */
#include "chunksave/UploadJson.h"

template class BasicJson<chunksave::UploadJsonLayer>;
