// The main settings page: the controller's identity and live network state,
// and the network, host and cloud settings stored in the IP configuration
// record. A save that changes what the network or the host link depends on
// asks for a controller restart; the settings take effect then.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdio>
#include "core/CController.h"
#include "core/CIpConfig.h"
#include "core/VarlixSystem.h"
#include "platform/BoardData.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "web/CWebProtocol.h"
#include "web/ComponentPages.h"
#include "web/ComponentPagesCommon.h"
#include "web/ControllerIdentity.h"
#include "web/WebValueConversions.h"

using namespace componentpages;

namespace {
const uint16_t kTransportTcp = 81;
// Stored for a "Protocol1" value other than 1.
const uint16_t kTransportOther = 0xFFAE;
const uint8_t kProductModeHost = 0;    // ZR_MODE_CORVANE
const uint8_t kProductModeCloud = 1;   // ZR_MODE_TEMBRA
const uint8_t kWebOnlyLinkMode = 4;
// Goes with the restart event as its first argument.
const uint16_t kRestartNetworkChanged = 8;

// These checks pin the byte layout of the stored record. The code below uses member names, so a
// member inserted or resized further up would shift the stored fields unnoticed; here it stops the
// build.
static_assert(offsetof(_VarlixSystem, hostIp) == 15, "HostAddress at 15");
static_assert(offsetof(_VarlixSystem, hostName) == 31, "HostDomain at 31");
static_assert(offsetof(_VarlixSystem, configured) == 104, "Configured at 104");
static_assert(offsetof(_VarlixSystem, flag112) == 112, "byte 112");
static_assert(offsetof(_VarlixSystem, eth0Dhcp) == 113, "Dhcp at 113");
static_assert(offsetof(_VarlixSystem, eth0Ip) == 132, "IpAddress at 132");
static_assert(offsetof(_VarlixSystem, localUdpPort) == 180, "LocalPort at 180");
static_assert(offsetof(_VarlixSystem, dnsGiven) == 189, "DnsEnabled at 189");
static_assert(offsetof(_VarlixSystem, dnsServer) == 190, "DnsServer at 190");
static_assert(offsetof(_VarlixSystem, reserved333) == 333, "ProductMode at 333");
static_assert(offsetof(_VarlixSystem, transport) == 336, "HostTransport at 336");
static_assert(offsetof(_VarlixSystem, cloud) + offsetof(VarlixCloudBlock, brokerPort) == 1064, "BrokerPort at 1064");
static_assert(offsetof(_VarlixSystem, cloud) + offsetof(VarlixCloudBlock, serialNumber) == 1170,
              "CloudSerialNumber at 1170");

// A callback in sources takes precedence, and a null from it is final: the controller's own object
// is not tried then. The result can be null, so both handlers test it before use.
CIpConfig* IpConfigOf(const ComponentPagesSources& sources)
{
    if (sources.ipConfig)
        return sources.ipConfig();
    return g_Controller != nullptr ? g_Controller->IpConfig() : nullptr;
}

// The size comes from the array type, so it follows a change of the field's declaration, and a
// plain pointer does not compile.
template <size_t N>
AnsiString FieldText(const char (&field)[N])
{
    return CWebProtocol::FieldText(field, N);
}

// Asks for the value eth0 has now, which can differ from the stored record until the restart.
AnsiString LiveParameter(int kind)
{
    AnsiString text;
    CIpConfig::GetNetworkParameter("eth0", text, kind);
    return text;
}

AnsiString VersionText()
{
    // The BCD digits are printed as hex, which keeps them as they are: 0x010203 becomes
    // "V1.02.03".
    const uint32_t bcd = CController::VersionTextToBcd(CController::GetFirmwareVersion());
    char text[24];
    snprintf(text, sizeof text, "V%1x.%02x.%02x", (bcd >> 16) & 0xFF, (bcd >> 8) & 0xFF, bcd & 0xFF);
    return text;
}

// A dotted address typed on the page into its 16-byte field.
void StoreAddress(const AnsiString& text, char (&field)[kAddressFieldSize])
{
    // The whole field is cleared first, so the tail of a longer old address cannot stay in the
    // record behind a shorter new one.
    kmemset_s(field, sizeof field, 0, sizeof field);
    NormalizeAddressText(text.c_str(), field);
}

// Ports the panel's own services use (and the privileged range).
bool IsReservedPort(uint16_t port)
{
    // The limits are inclusive: 1000 is refused and 1001 is free, 18702 is free and 18703 is
    // refused.
    return port <= 1000 || port == 18700 || (port >= 18703 && port <= 18707) || port == 18803;
}

// Appends one pair to a closed answer object.
void AppendPair(AnsiString& answer, const char* key, const AnsiString& value)
{
    // The closing brace is removed and the new pair, written as the last one, puts it back. The
    // comma is added without a check, so the object must already hold at least one pair.
    std::string& text = answer.std_str();
    if (!text.empty() && text.back() == '}')
        text.pop_back();
    answer += ",";
    answer += JSON::AddValuePair(key, value, true);
}
}  // namespace

// Returns the first IPv4 address of the name as dotted text, or an empty text for an empty name or
// a failed lookup. The lookup waits for the resolver, so it should not run under the component
// lock.
AnsiString ResolveDomainName(const AnsiString& name)
{
    if (name.IsEmpty())
        return AnsiString();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return AnsiString();
    AnsiString text;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            char dotted[20];
            snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
            text = dotted;
            break;
        }
    // The loop leaves with a break rather than a return so that the list is released here in every
    // case.
    freeaddrinfo(list);
    return text;
}

// Mixes two sources: the host, DHCP, transport and port values come from the stored record, while
// IP1, MASK1, ROUT1 and DNS1 are asked from the running interface. With asSave only the function
// name changes, and the answer then has the form of a save request.
AnsiString WebGetMain(CWebProtocol& web, const ComponentPagesSources& sources, bool asSave)
{
    CIpConfig* ipConfig = IpConfigOf(sources);
    if (ipConfig == nullptr)
        return kJsonResultError;
    _VarlixSystem r;
    ipConfig->GetIpBlock(&r);
    uint8_t linkMode = 0;
    AnsiString controllerName;
    {
        // The lock covers only the two values copied here. It is released before the name lookup
        // below, which can take seconds.
        auto lock = LockComponents();
        if (g_Controller != nullptr)
            linkMode = g_Controller->definition.hostLinkMode;
        controllerName = CWebProtocol::FieldText(web.Definitions().ControllerName);
    }
    const PCB_DATA* board = reinterpret_cast<const PCB_DATA*>(sources.boardData);
    const uint8_t blank[2] = {0, 0};
    // The two revision bytes start at the second byte of PCBRevision; two zero bytes replace them
    // when there is no board data.
    const uint8_t* revision = board != nullptr ? reinterpret_cast<const uint8_t*>(board->PCBRevision) + 1 : blank;
    const AnsiString domain = FieldText(r.hostName);

    AnsiString answer("{");
    answer += JSON::AddValuePair("FunctionCall", asSave ? "WebSaveMain" : "WebGetMain", false);
    answer += JSON::AddValuePair("PCBRevision", AnsiString("Rev") + CWebProtocol::BytesToAnsiString(revision, 2), false);
    answer += JSON::AddValuePair("ApplicationFirmwareVersion", VersionText(), false);
    answer += JSON::AddValuePair("WebMode", FlagText(linkMode == kWebOnlyLinkMode), false);
    answer += JSON::AddValuePair("Controller", controllerName, false);
    answer += JSON::AddValuePair("CorvaneIp", FieldText(r.hostIp), false);
    answer += JSON::AddValuePair("CorvaneDomain", domain, false);
    // Without a stored domain the pair is left out altogether.
    if (!domain.IsEmpty())
        answer += JSON::AddValuePair("DomainResolution", ResolveDomainName(domain), false);
    answer += JSON::AddValuePair("HWType", CWebProtocol::ControllerModelText(), false);
    answer += JSON::AddValuePair("SerialNumber", CWebProtocol::SerialNumberText(PackedSerialNumber(board)), false);
    answer += JSON::AddValuePair("MAC1", web.MacAddressText(), false);
    answer += JSON::AddValuePair("DHCP1", FlagText(r.eth0Dhcp != 0), false);
    answer += JSON::AddValuePair("IP1", LiveParameter(CIpConfig::kAddress), false);
    answer += JSON::AddValuePair("MASK1", LiveParameter(CIpConfig::kNetmask), false);
    answer += JSON::AddValuePair("ROUT1", LiveParameter(CIpConfig::kGateway), false);
    answer += JSON::AddValuePair("DNS1", LiveParameter(CIpConfig::kDnsServer), false);
    // The flag is clear only for a configured record with a transport other than TCP. A record not
    // yet configured therefore shows TCP.
    answer += JSON::AddValuePair("Protocol1", FlagText(!(ipConfig->IsConfigured() == 1 && r.transport != kTransportTcp)),
                                 false);
    answer += JSON::AddValuePair("Port1", NumberText(r.localUdpPort), true);
    return answer;
}

// Loads the stored record, overwrites what the page edits, checks the port and writes the record
// back in one piece. Members the page does not carry keep their stored values because the edit
// starts from GetIpBlock. With theRestore set, the call ends with success before the request is
// read.
AnsiString SaveWebConfig(CWebProtocol& web, const ComponentPagesSources& sources, bool theRestore)
{
    AnsiString answer(kJsonResultSuccess);
    ZR5_LOG(5, "Saving configuration! theRestore is %d\n", theRestore ? 1 : 0);
    CIpConfig* ipConfig = IpConfigOf(sources);
    if (theRestore || ipConfig == nullptr)
        return answer;
    const JSON& request = web.Request();
    _VarlixSystem r;
    ipConfig->GetIpBlock(&r);

    const AnsiString broker = request.AnsiStringFromFieldName("TBBrokerIP");
    const AnsiString hostAddress = request.AnsiStringFromFieldName("CorvaneIp");
    const AnsiString domain = request.AnsiStringFromFieldName("CorvaneDomain");
    // A broker address in the request selects cloud mode. Each branch writes only its own
    // settings, so the host address and domain survive a save in cloud mode, and the broker
    // settings survive one in host mode.
    const bool cloud = !broker.IsEmpty();
    if (cloud) {
        r.reserved333[0] = kProductModeCloud;
        broker.CopyToCharArray(r.cloud.brokerHost, sizeof r.cloud.brokerHost, true);
        r.cloud.brokerPort = static_cast<uint16_t>(request.ValueFromFieldName("TBBrokerPort"));
        // Cleared first so that no digits of a longer old number remain after the new text;
        // snprintf cuts the text to the field and ends it with a zero.
        kmemset_s(r.cloud.serialNumber, sizeof r.cloud.serialNumber, 0, sizeof r.cloud.serialNumber);
        snprintf(r.cloud.serialNumber, sizeof r.cloud.serialNumber, "%d", request.ValueFromFieldName("SerialNumber"));
    } else {
        r.reserved333[0] = kProductModeHost;
        kmemset_s(r.hostIp, sizeof r.hostIp, 0, sizeof r.hostIp);
        if (!hostAddress.IsEmpty())
            NormalizeAddressText(hostAddress.c_str(), r.hostIp);
        domain.CopyToCharArray(r.hostName, sizeof r.hostName, true);
    }
    r.transport = request.ValueFromFieldName("Protocol1") == 1 ? kTransportTcp : kTransportOther;
    r.eth0Dhcp = static_cast<uint8_t>(request.ValueFromFieldName("DHCP1"));
    StoreAddress(request.AnsiStringFromFieldName("IP1"), r.eth0Ip);
    StoreAddress(request.AnsiStringFromFieldName("MASK1"), r.eth0Netmask);
    StoreAddress(request.AnsiStringFromFieldName("ROUT1"), r.eth0Gateway);
    const AnsiString dns = request.AnsiStringFromFieldName("DNS1");
    StoreAddress(dns, r.dnsServer);
    CIpConfig::ValidateIpValue(r.dnsServer, true);
    // Follows the text typed on the page, not the field after validation.
    r.dnsGiven = dns.IsEmpty() ? 0 : 1;
    // In cloud mode the broker port is also stored as the local port, and the reserved-port check
    // below is skipped. The cast keeps 16 bits, so 65616 is stored as 80 and refused in host mode.
    r.localUdpPort = static_cast<uint16_t>(request.ValueFromFieldName(cloud ? "TBBrokerPort" : "Port1"));

    // The lookup result goes into the success answer only; the refusals below return an object of
    // their own.
    if (!domain.IsEmpty())
        AppendPair(answer, "DomainResolution", ResolveDomainName(domain));
    // The refusal looks at the port as it would be stored (16 bits).
    if (!cloud && IsReservedPort(r.localUdpPort))
        return AnsiString("{") + JSON::AddValuePair("Result", "Error", false) +
               JSON::AddValuePair("BadPortNumber", "1", true);

    r.configured = 1;
    r.flag112 = 1;
    // The return value tells whether a restart is needed, not whether the write worked. The write
    // error is therefore read separately, straight after the call.
    const bool restart = ipConfig->SetIpBlock(&r);
    const uint32_t writeError = ipConfig->LastWriteError();
    // A held-back write is not treated as a failure and goes on to the success answer.
    if (writeError != 0 && writeError != CIpConfig::kWriteHeldBack) {
        // The record did not reach the flash: no success and no restart for it.
        ZR5_LOG(3, "the IP configuration could not be written (error %u)\n", writeError);
        return kJsonResultError;
    }
    // The page learns of the restart from "SoftReset". The restart itself is posted as an event,
    // so this handler can still return its answer.
    if (restart) {
        AppendPair(answer, "SoftReset", "1");
        if (g_Controller != nullptr)
            g_Controller->PostControllerEvent(CONTROLLER_EVENT_RESTART, kRestartNetworkChanged, 0, nullptr);
    }
    return answer;
}
