// The fixed ports a panel serves. Its UDP links bind with SO_REUSEADDR, so a
// second panel in the same network namespace would share them with the first
// and take its packets; the simulated board checks them before it starts.
#pragma once
#include <string>

// "" when the IP link (UDP 18810), the discovery port (UDP 18803) and the web
// request server (TCP 18708 on loopback) are free; else the first taken one
// ("UDP 18810 on 127.0.0.1").
std::string TakenPanelPort();
