// The controller's SSDP announcements and its UPnP device description.
// While the web link exists the controller tells discovery tools on the
// local network where its web pages are: NOTIFY messages to the SSDP group
// (alive on the service thread's schedule, bye-bye when the link goes) and
// the description file "DeviceDescription.xml" that the alive message
// points to. The announcer only sends; it never reads its socket.
#pragma once
#include <cstdint>
#include <string>
#include "platform/AnsiString.h"
#include "platform/PThreadMutex.h"

struct PCB_DATA;

// Maker and model addresses of the device description: settings of the product.
extern const char kSsdpManufacturerUrl[];
extern const char kSsdpModelUrl[];

// What the device UUID and the description are made of.
struct SsdpIdentity {
    AnsiString serialText;          // the printed serial number (8 characters, or empty)
    AnsiString macText;             // "AA-BB-CC-DD-EE-FF", or empty
    uint32_t productSerialNumber = 0;   // the packed serial number (generation code in bits 28-31)
    char finalMadeDate[16] = {};    // the factory date text

    // The serial number and factory date of the board's factory block, with
    // the two texts made from it by the caller.
    static SsdpIdentity FromBoardData(const PCB_DATA& pcb, const AnsiString& serialText, const AnsiString& macText);
};

// Where the announcements go and which local port they leave from. The
// defaults are the SSDP group and port; another destination serves tests.
struct SsdpEndpoints {
    uint32_t destinationAddress = 0xEFFFFFFAu;   // 239.255.255.250 (host order)
    uint16_t destinationPort = 1900;
    uint16_t localPort = 1900;
};

class CSsdpAnnouncer {
public:
    static const uint32_t kMaxAge = 60;              // seconds an alive message is valid
    static const unsigned kRepeats = 3;              // each message is sent this often
    static const int kRepeatGapMs = 10;
    static const int kMulticastTtl = 4;
    static const char kDescriptionFile[];            // "DeviceDescription.xml"
    static const char kDescriptionFolder[];          // "/RamDisk/HTML/"

    explicit CSsdpAnnouncer(const SsdpIdentity& identity, const SsdpEndpoints& endpoints = SsdpEndpoints());
    // Closes the socket; the owner sends the bye-bye first.
    ~CSsdpAnnouncer();
    CSsdpAnnouncer(const CSsdpAnnouncer&) = delete;
    CSsdpAnnouncer& operator=(const CSsdpAnnouncer&) = delete;

    // Creates the UDP socket bound to eth0's address and the local port
    // (multicast time-to-live 4). Without a socket the announcer stays
    // silent; so it does when eth0 is a loopback interface and the
    // destination a group. True when the socket is open.
    bool OpenSsdpSocket();
    void CloseSsdpSocket();
    bool IsSocketOpen() const;

    // With eth0 holding an address: rewrites the description with it and
    // sends the alive message three times, 10 ms apart. Send errors are
    // ignored. False when eth0 has no address (nothing written or sent).
    bool SendSsdpAlive(uint32_t maxAge);
    // The same with the bye-bye message and without the description.
    bool SendSsdpByeBye();
    // The device UUID: built on the first call, the same for the whole run.
    AnsiString DeviceUuid();
    // Writes the description with that address text (no checksum trailer).
    void WriteDeviceDescription(const AnsiString& address);

    // eth0's address text, or "" when it has none ("0.0.0.0" or unset).
    static AnsiString Eth0Address();

private:
    // The NOTIFY message with its NTS value; the alive message has its age
    // and location lines after the host line.
    AnsiString BuildNotify(const char* nts, const std::string& ageAndLocation);
    AnsiString BuildAlive(const AnsiString& address, uint32_t maxAge);
    AnsiString BuildByeBye();
    AnsiString BuildDescription(const AnsiString& address);
    void SendRepeated(const AnsiString& message);

    SsdpIdentity m_identity;
    SsdpEndpoints m_endpoints;
    mutable PThreadMutex m_lock;
    int m_socket = -1;
    AnsiString m_uuid;
    bool m_uuidBuilt = false;
};
