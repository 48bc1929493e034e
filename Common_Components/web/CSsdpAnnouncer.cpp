/*
 * Builds and sends the SSDP NOTIFY messages and the UPnP description from an identity fixed at
 * construction. An alive announcement reads eth0's address afresh, writes the description with it,
 * then builds and sends the message; a bye-bye skips the file. Opening the socket is a separate
 * step that has to come first, because the send path returns quietly without one. One mutex guards
 * the socket and the cached UUID, and a message is finished before the sending code takes it,
 * since building takes it too.
 */
#include "web/CSsdpAnnouncer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include "core/CIpConfig.h"
#include "json/JSON.h"
#include "platform/BoardData.h"
#include "platform/BoardNetwork.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

const char kSsdpManufacturerUrl[] = "https://www.brevane.com/";
const char kSsdpModelUrl[] = "https://www.brevane.com/products/zr-900/";

const char CSsdpAnnouncer::kDescriptionFile[] = "DeviceDescription.xml";
const char CSsdpAnnouncer::kDescriptionFolder[] = "/RamDisk/HTML/";

namespace {
const char kCrLf[] = "\r\n";
const char kGroupHost[] = "239.255.255.250:1900";
const char kUsnTail[] = "::urn:schemas-wifialliance-org:device:WFADevice:2";

// Characters first .. first + count - 1 of a fixed text field that need not
// end with a zero; a zero ends the field early.
std::string FieldPart(const char* field, size_t fieldSize, size_t first, size_t count)
{
    const size_t length = strnlen(field, fieldSize);
    // Keeps field + first inside the text and length - first from wrapping below zero, as both are
    // unsigned.
    if (first >= length)
        return std::string();
    return std::string(field + first, std::min(count, length - first));
}

// True when the board interface carries the loopback flag.
bool IsLoopbackInterface(int fd, const std::string& name)
{
    ifreq request;
    memset(&request, 0, sizeof(request));
    // The zeroed request and the limit of IFNAMSIZ - 1 leave a closing zero in place; a longer
    // name is cut.
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // A failed query counts as "not loopback", so opening goes on and bind decides.
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return false;
    return (request.ifr_flags & IFF_LOOPBACK) != 0;
}
}  // namespace

SsdpIdentity SsdpIdentity::FromBoardData(const PCB_DATA& pcb, const AnsiString& serialText, const AnsiString& macText)
{
    SsdpIdentity identity;
    identity.serialText = serialText;
    identity.macText = macText;
    identity.productSerialNumber = pcb.ProductSerialNumber[0];
    // Raw bytes are copied, so the text may lack a closing zero; readers have to bound it as
    // FieldPart does.
    memcpy(identity.finalMadeDate, pcb.FinalMadeDate, sizeof(identity.finalMadeDate));
    return identity;
}

CSsdpAnnouncer::CSsdpAnnouncer(const SsdpIdentity& identity, const SsdpEndpoints& endpoints)
    : m_identity(identity), m_endpoints(endpoints)
{
}

CSsdpAnnouncer::~CSsdpAnnouncer()
{
    CloseSsdpSocket();
}

bool CSsdpAnnouncer::OpenSsdpSocket()
{
    MutexLocker lock(m_lock);
    // A repeated call keeps the socket that is already open and reports success.
    if (m_socket >= 0)
        return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        ZR5_LOG(3, "SSDP socket not created: %s\n", strerror(errno));
        return false;
    }
    const std::string interfaceName = BoardNetInterface("eth0");
    // The test concerns a group destination only: a single-host destination still works over
    // loopback. IN_MULTICAST wants host order, which is how the endpoint holds its address.
    if (IN_MULTICAST(m_endpoints.destinationAddress) && IsLoopbackInterface(fd, interfaceName)) {
        // Group traffic never leaves from a loopback interface.
        ZR5_LOG(4, "SSDP silent: %s is a loopback interface\n", interfaceName.c_str());
        close(fd);
        return false;
    }
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    // Goes in without htonl, unlike the destination in SendRepeated, so the value has to arrive in
    // network byte order.
    local.sin_addr.s_addr = CIpConfig::GetNetworkAddress("eth0", CIpConfig::kAddress);
    local.sin_port = htons(m_endpoints.localPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ZR5_LOG(3, "SSDP socket not bound to port %u: %s\n", m_endpoints.localPort, strerror(errno));
        close(fd);
        return false;
    }
    const int ttl = kMulticastTtl;
    // The result is not checked: on failure the system's default time-to-live stays and the socket
    // still sends.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    // Stored only after every step worked. Until then the descriptor is local, which is why each
    // early return after its creation closes it itself.
    m_socket = fd;
    return true;
}

void CSsdpAnnouncer::CloseSsdpSocket()
{
    MutexLocker lock(m_lock);
    if (m_socket >= 0)
        close(m_socket);
    // The -1 makes a second close harmless and lets OpenSsdpSocket create a new socket later.
    m_socket = -1;
}

bool CSsdpAnnouncer::IsSocketOpen() const
{
    MutexLocker lock(m_lock);
    return m_socket >= 0;
}

AnsiString CSsdpAnnouncer::Eth0Address()
{
    AnsiString address;
    CIpConfig::GetNetworkParameter("eth0", address, CIpConfig::kAddress);
    if (address == "0.0.0.0")
        return AnsiString();
    return address;
}

bool CSsdpAnnouncer::SendSsdpAlive(uint32_t maxAge)
{
    const AnsiString address = Eth0Address();
    if (address.IsEmpty())
        return false;
    // The file comes before the message, because a tool may fetch the location as soon as it hears
    // of it. The true returned below says that eth0 had an address, not that a datagram left.
    WriteDeviceDescription(address);
    SendRepeated(BuildAlive(address, maxAge));
    return true;
}

bool CSsdpAnnouncer::SendSsdpByeBye()
{
    // The bye-bye names no address; this only asks whether eth0 is usable.
    if (Eth0Address().IsEmpty())
        return false;
    SendRepeated(BuildByeBye());
    return true;
}

void CSsdpAnnouncer::SendRepeated(const AnsiString& message)
{
    MutexLocker lock(m_lock);
    if (m_socket < 0)
        return;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(m_endpoints.destinationAddress);
    to.sin_port = htons(m_endpoints.destinationPort);
    // The lock is held for the whole burst, pauses included, about 30 ms with three repeats.
    // CloseSsdpSocket waits that long, so the descriptor cannot vanish between two sends.
    for (unsigned i = 0; i < kRepeats; ++i) {
        sendto(m_socket, message.c_str(), static_cast<size_t>(message.Length()), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
        Sleep(kRepeatGapMs);
    }
}

AnsiString CSsdpAnnouncer::DeviceUuid()
{
    MutexLocker lock(m_lock);
    if (!m_uuidBuilt) {
        const char* date = m_identity.finalMadeDate;
        const size_t size = sizeof(m_identity.finalMadeDate);
        std::string mac = m_identity.macText.std_str();
        // "AA-BB-CC-DD-EE-FF" becomes "AABBCCDDEEFF", the twelve characters of the last group.
        mac.erase(std::remove(mac.begin(), mac.end(), '-'), mac.end());
        std::string uuid = m_identity.serialText.std_str();
        // With a top nibble of 3 and a date text "ABCDEFGHIJKL" the three middle groups become
        // "-03CD", "-EFGH" and "-IJKL". A shorter date text shortens the groups instead of reading
        // past the field.
        uuid += "-0" + std::to_string(m_identity.productSerialNumber >> 28) + FieldPart(date, size, 2, 2);
        uuid += "-" + FieldPart(date, size, 4, 4);
        uuid += "-" + FieldPart(date, size, 8, 4);
        uuid += "-" + mac;
        m_uuid = AnsiString(uuid);
        m_uuidBuilt = true;
    }
    return m_uuid;
}

// Takes m_lock through DeviceUuid, so a caller must not hold it already.
AnsiString CSsdpAnnouncer::BuildNotify(const char* nts, const std::string& ageAndLocation)
{
    std::string m;
    m += std::string("NOTIFY * HTTP/1.1") + kCrLf;
    m += std::string("HOST: ") + kGroupHost + kCrLf;
    // Brings its own line ends; the empty text of a bye-bye therefore leaves no blank line that
    // would end the header early.
    m += ageAndLocation;
    m += std::string("NT: upnp:rootdevice") + kCrLf;
    m += std::string("NTS: ") + nts + kCrLf;
    m += std::string("SERVER: Windows CE") + kCrLf;
    m += std::string("USN: uuid:") + DeviceUuid().c_str() + kUsnTail + kCrLf;
    // The blank line closes the header block, as in any HTTP-style message.
    m += kCrLf;
    return AnsiString(m);
}

AnsiString CSsdpAnnouncer::BuildAlive(const AnsiString& address, uint32_t maxAge)
{
    // The link says /www/ while the file is written to kDescriptionFolder, so the web server has
    // to serve that folder under this path.
    const std::string ageAndLocation = "CACHE-CONTROL: max-age=" + std::to_string(maxAge) + kCrLf +
                                       "LOCATION: http://" + address.std_str() + "/www/" + kDescriptionFile + kCrLf;
    return BuildNotify("ssdp:alive", ageAndLocation);
}

AnsiString CSsdpAnnouncer::BuildByeBye()
{
    return BuildNotify("ssdp:byebye", std::string());
}

AnsiString CSsdpAnnouncer::BuildDescription(const AnsiString& address)
{
    // Values are inserted as they are, so they must not hold XML markup characters such as "&" or
    // "<".
    auto element = [](const char* name, const std::string& value) {
        return std::string("<") + name + ">" + value + "</" + name + ">";
    };
    // The UDN uses the same UUID as the message's USN line, which lets a tool match the two.
    const std::string lines[] = {
        "<?xml version=\"1.0\"?>",
        "<root xmlns=\"urn:schemas-upnp-org:device-ZR900\">",
        "<specVersion>",
        "<major>1</major>",
        "<minor>1</minor>",
        "</specVersion>",
        "<device>",
        "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>",
        element("manufacturer", "Brevane"),
        element("manufacturerURL", kSsdpManufacturerUrl),
        "<modelDescription>Web based access Controller</modelDescription>",
        element("modelName", "ZR-900 Access Controller"),
        element("modelNumber", "ZR900"),
        element("modelURL", kSsdpModelUrl),
        "<UPC>000001</UPC>",
        element("friendlyName", "ZR-" + m_identity.macText.std_str()),
        element("serialNumber", m_identity.serialText.std_str()),
        element("UDN", "uuid:" + DeviceUuid().std_str()),
        element("presentationURL", "http://" + address.std_str() + "/Main.asp"),
        "</device>",
        "</root>",
    };
    std::string text;
    for (const std::string& line : lines)
        text += line + kCrLf;
    return AnsiString(text);
}

void CSsdpAnnouncer::WriteDeviceDescription(const AnsiString& address)
{
    const AnsiString text = BuildDescription(address);
    JSON::SaveFile(kDescriptionFile, kDescriptionFolder, static_cast<uint32_t>(text.Length()), text.c_str(), true);
}
