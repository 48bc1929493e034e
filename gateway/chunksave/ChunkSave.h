// chunksave: stores the files that the web pages upload. Each SCGI request
// on port 18704 carries one whole file: a flat JSON header naming the file
// and its folder, then the file's bytes from "BinaryOffset" to the end of
// the body. The answer is {"Result":"Success"} or {"Result":"Error"}.
#pragma once
#include "chunksave/AnsiString.h"
#include "scgilib/scgilib.h"

namespace chunksave {

const int kChunkSavePort = 18704;
const int kWindowSize = 16384;

// Handles one request: 1 for a POST with a body, 4 otherwise (no answer).
int HttpExtensionProc(SCGI_REQUEST* request);
// Writes one window of the upload in progress; remaining is the number of
// body bytes after it (0 for the last window, which ends the upload).
AnsiString SaveFileChunk(const AnsiString& fileName, const AnsiString& folder, int length, const unsigned char* bytes,
                         int remaining);
// Queues the answer "200 OK" with the text as body.
void HtmlStr(SCGI_REQUEST* request, const char* text);
// The folder is one of the web folders of the component list and the name
// a plain file name (no "/", "\" or "..").
bool IsAllowedUpload(const AnsiString& folder, const AnsiString& fileName);
// One pass of the main loop: up to 5 requests.
void ChunkSavePass();
// Start-up and the request loop; returns only when the port cannot be had.
int ChunkSaveMain();

}  // namespace chunksave
