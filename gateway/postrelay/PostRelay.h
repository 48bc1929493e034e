// postrelay: carries the web pages' requests from the web server (SCGI on
// port 18700) to the controller's local web request server on
// 127.0.0.1:18708, one TCP connection per request, and the controller's
// framed answer back. It neither reads nor changes what it relays.
#pragma once
#include "scgilib/scgilib.h"

const int kPostRelayPort = 18700;
const int kControllerWebPort = 18708;
const int kAnswerBufferSize = 32768;

// Where the controller listens and how long an answer may take (the
// constants above and 5 s; tests point them elsewhere).
extern int postrelay_controller_port;
extern int postrelay_answer_wait_ms;

// 1 and the connected descriptor, or 0 and -1.
int CreateSocketTCP(int* descriptor);
// Relays one POST body and queues the answer (none when the controller
// cannot be reached).
void ExchangeData(SCGI_REQUEST* request, const char* body, int length);
// Queues an answer that has only the status line.
void SendWebAcknowledge(SCGI_REQUEST* request, const char* status);
// One pass of the main loop: up to 5 requests.
void PostRelayPass();
// Start-up and the request loop; returns only when the port cannot be had.
int PostRelayMain();
