// Feeds arbitrary bytes to the cloud link as the broker hands them on, with
// no broker and no network: a command payload on the command topic (the
// sequence id, the length check against the host message tables, the
// execution by the shared host command set), or the properties of the
// broker's answers, from which the link keeps the provisioning user
// properties. The first byte chooses (bit 0 set: properties); properties
// are given as a list of [identifier][value], a value of the identifier's
// type, texts and binary data as [length][bytes].
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CMQTT.h"
#include "platform/tests/TempBoardRoot.h"

// The MQTT client library keeps its per-process records until exit (as in
// scripts/lsan.supp); a direct run of the target knows it too.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpaho-mqtt3as.so\n";
}

namespace {
struct Link {
    Link()
    {
        // The fetch of a firmware file by URL finds no download tool here,
        // so no fuzzed URL is ever sent anywhere.
        setenv("PATH", Root().Root().c_str(), 1);
        controller = new CController(false);
        protocol = new CCoreProtocol();
        cloud = new CMQTT(protocol);
    }
    static TempBoardRoot& Root()
    {
        static TempBoardRoot root;
        return root;
    }
    CController* controller;
    CCoreProtocol* protocol;
    CMQTT* cloud;
};

// Reads one length-prefixed piece; false at the end of the input.
bool Piece(const uint8_t*& at, const uint8_t* end, MQTTLenString* out)
{
    if (at >= end)
        return false;
    size_t n = *at++;
    if (n > static_cast<size_t>(end - at))
        n = static_cast<size_t>(end - at);
    out->data = const_cast<char*>(reinterpret_cast<const char*>(at));
    out->len = static_cast<int>(n);
    at += n;
    return true;
}

uint32_t Number(const uint8_t*& at, const uint8_t* end, unsigned bytes)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes && at < end; ++i)
        value = value << 8 | *at++;
    return value;
}

// The identifiers the library decodes; any other ends its decoding.
bool KnownIdentifier(uint8_t id)
{
    static const uint8_t kKnown[] = {1,  2,  3,  8,  9,  11, 17, 18, 19, 21, 22, 23, 24, 25, 26,
                                     28, 31, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};
    for (uint8_t k : kKnown)
        if (k == id)
            return true;
    return false;
}

void Properties(CMQTT& cloud, const uint8_t* at, const uint8_t* end)
{
    MQTTProperties properties = MQTTProperties_initializer;
    // The library's list loses its array when it grows past its first ten
    // entries (MQTTProperties_add answers -99); its decoding of a packet
    // gives no more to the link than what fits.
    while (at < end && KnownIdentifier(*at) && properties.count < 10) {
        MQTTProperty p;
        memset(&p, 0, sizeof p);
        p.identifier = static_cast<enum MQTTPropertyCodes>(*at++);
        switch (MQTTProperty_getType(p.identifier)) {
        case MQTTPROPERTY_TYPE_BYTE:
            p.value.byte = static_cast<unsigned char>(Number(at, end, 1));
            break;
        case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER:
            p.value.integer2 = static_cast<unsigned short>(Number(at, end, 2));
            break;
        case MQTTPROPERTY_TYPE_FOUR_BYTE_INTEGER:
        case MQTTPROPERTY_TYPE_VARIABLE_BYTE_INTEGER:
            p.value.integer4 = Number(at, end, 4);
            break;
        case MQTTPROPERTY_TYPE_BINARY_DATA:
        case MQTTPROPERTY_TYPE_UTF_8_ENCODED_STRING:
            Piece(at, end, &p.value.data);
            break;
        case MQTTPROPERTY_TYPE_UTF_8_STRING_PAIR:
            Piece(at, end, &p.value.data);
            Piece(at, end, &p.value.value);
            break;
        default:
            continue;
        }
        if (MQTTProperties_add(&properties, &p) != 0)
            break;
    }
    cloud.LogProperties(&properties);
    MQTTProperties_free(&properties);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Link* link = new Link();
    g_Controller = link->controller;
    const uint8_t setup = size > 0 ? data[0] : 0;
    const uint8_t* rest = data + (size > 0 ? 1 : 0);
    const size_t n = size > 0 ? size - 1 : 0;
    if (setup & 1) {
        Properties(*link->cloud, rest, rest + n);
        // What was kept stays a text inside its field.
        const CloudLinkState& state = link->cloud->State();
        if (strnlen(state.password, sizeof state.password) == sizeof state.password ||
            strnlen(state.customerId, sizeof state.customerId) == sizeof state.customerId ||
            strnlen(state.deviceId, sizeof state.deviceId) == sizeof state.deviceId)
            abort();
    } else {
        link->cloud->ProcessCommand(n > 0 ? rest : nullptr, static_cast<unsigned>(n));
    }
    ControllerEvent e;
    while (link->controller->TakeControllerEvent(&e)) {
    }
    return 0;
}
