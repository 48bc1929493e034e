// Feeds arbitrary datagrams to the IP host link (no sockets, no controller).
// With bit 0 of the first byte set, the rest is made a well-formed packet
// first (a whole-block body under the built-in key, N and the sum right) so
// that the session checks and the message handlers are reached. The cipher
// must restore what it encrypted.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include "host/CCorvaneIP.h"
#include "platform/DebugLog.h"

namespace {
void Require(bool condition)
{
    if (!condition)
        abort();
}

CCorvaneIP& Link()
{
    static CCorvaneIP* link = [] {
        // A simulated board of its own: the board data are read through it.
        char root[] = "/tmp/zr5-ipfuzz-XXXXXX";
        if (mkdtemp(root) == nullptr)
            abort();
        setenv("ZR5_ROOT", root, 1);
        SetLogLevel(0);
        CCorvaneIP* l = new CCorvaneIP(nullptr);
        l->SetBoardIdentity(0x01020304, nullptr);
        return l;
    }();
    return *link;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    CCorvaneIP& link = Link();
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t control = data[0];
    const CCorvaneIP::Source source = (control & 2) ? CCorvaneIP::kFromDiscovery : CCorvaneIP::kFromHost;
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((control & 1) != 0 && datagram.size() >= 7) {
        std::vector<uint8_t> body(datagram.begin() + 7, datagram.end());
        body.resize((body.size() + 15) / 16 * 16 + (body.empty() ? 16 : 0), 0);
        if (body.size() > IpLink::kMaxBody)
            body.resize(IpLink::kMaxBody);
        const std::vector<uint8_t> clear = body;
        Require(CCorvaneIP::AesEcbCrypt(0, body.data(), static_cast<unsigned>(body.size()), IpLinkBuiltInKey()) ==
                static_cast<int>(body.size()));
        std::vector<uint8_t> check = body;
        Require(CCorvaneIP::AesEcbCrypt(1, check.data(), static_cast<unsigned>(check.size()), IpLinkBuiltInKey()) ==
                static_cast<int>(check.size()));
        Require(check == clear);
        datagram.resize(7);
        datagram.insert(datagram.end(), body.begin(), body.end());
        IpLinkPutU16(&datagram[1], static_cast<uint16_t>(body.size() + 2));
        datagram.push_back(0);
        datagram.push_back(0);
        IpLinkPutU16(&datagram[datagram.size() - 2],
                     CCorvaneIP::Sum16(datagram.data(), static_cast<unsigned>(datagram.size() - 2)));
    }
    link.ProcessDatagram(datagram.data(), static_cast<unsigned>(datagram.size()), source, from);
    return 0;
}
