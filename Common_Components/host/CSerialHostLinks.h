// The serial host links of the controller, as start-up creates them for the
// host-link mode: the RS-485 link on "com1:" in modes 0, 1 and 2, the
// RS-232 link on "com3:" in modes 0 and 2 (bridging to the RS-485 link).
// The links' settings are component types 2 and 3 of the controller.
#pragma once
#include <cstdint>
#include <memory>

class CController;
class CCoreProtocol;
class CCorvane485;

class CSerialHostLinks {
public:
    // Creates the links of the controller's host-link mode and registers
    // their settings and the controller hooks of host-link mode 0.
    CSerialHostLinks(CController* controller, CCoreProtocol* protocol);
    // Stops the links (the RS-232 link first). Not to be called with the
    // component lock held.
    ~CSerialHostLinks();
    CSerialHostLinks(const CSerialHostLinks&) = delete;
    CSerialHostLinks& operator=(const CSerialHostLinks&) = delete;

    // Starts every link; false when one of them did not start.
    bool Start();
    CCorvane485* Rs485() const { return m_rs485.get(); }
    CCorvane485* Rs232() const { return m_rs232.get(); }
    // The active serial link (RS-485 in host-link mode 1, else RS-232)
    // resets its session after host communication was lost.
    void OnHostCommunicationLost();

    static bool HasRs485Link(uint8_t hostLinkMode) { return hostLinkMode <= 2; }
    static bool HasRs232Link(uint8_t hostLinkMode) { return hostLinkMode == 0 || hostLinkMode == 2; }

private:
    CController* m_controller;
    CCoreProtocol* m_protocol;
    std::unique_ptr<CCorvane485> m_rs485;
    std::unique_ptr<CCorvane485> m_rs232;
};

// Start-up: the serial host links for the controller's host-link mode.
std::unique_ptr<CSerialHostLinks> CreateSerialHostLinks(CController* controller, CCoreProtocol* protocol);
