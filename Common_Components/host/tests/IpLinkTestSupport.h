// Support for the IP link tests: packets as a host or a peer controller
// writes them (built independently of the link) and a UDP socket on loopback.
#pragma once
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <vector>
#include "BuildSettings.h"
#include "host/tests/HostLinkTestSupport.h"

namespace iplinktest {

// The cipher takes 16 bytes from this pointer, so the setting must be at least that long.
inline const uint8_t* BuiltInKey()
{
    return reinterpret_cast<const uint8_t*>(ZR5_IPLINK_DEFAULT_KEY);
}

// AES-128 in ECB mode through OpenSSL, used for both directions. The input must be a multiple of
// 16 bytes, because padding is off.
inline Bytes Ecb(bool encrypt, const Bytes& in, const uint8_t* key)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    // With padding on, encryption would add a block and 32 bytes would become 48. The packet
    // format has its own zero padding instead.
    EVP_CIPHER_CTX_set_padding(c, 0);
    // One spare block, as OpenSSL may ask for more room than the input; the final resize cuts it
    // off.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Appends low byte first: 0x1234 becomes 34 12.
inline void Put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v)
{
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
inline uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Get32(const uint8_t* p)
{
    return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16;
}

// A packet as the host writes it (built independently of the link).
struct HostPacket {
    uint8_t flags = 0x98;
    uint32_t linkId = 0;
    // The short form. The value 23432 selects the long form, in which two sequence fields follow
    // the code.
    uint16_t kind = 12321;
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    uint16_t number = 1;
    uint32_t request = 0;
    uint8_t code = 0;
    uint32_t ownSequence = 0;
    uint32_t echo = 0;
    // After Decode this includes the zeros that filled the last block, so compare only the
    // expected length.
    Bytes payload;
};

inline Bytes Encode(const HostPacket& p, const uint8_t* key)
{
    Bytes body;
    Put16(body, p.kind);
    body.insert(body.end(), p.mac, p.mac + 6);
    Put16(body, p.number);
    Put32(body, p.request);
    body.push_back(p.code);
    if (p.kind == 23432) {
        Put32(body, p.ownSequence);
        Put32(body, p.echo);
    }
    body.insert(body.end(), p.payload.begin(), p.payload.end());
    // The fields before the payload take 15 bytes, or 23 in the long form. With a payload of 4 the
    // body is 19 bytes and grows to 32.
    body.resize((body.size() + 15) / 16 * 16, 0);
    const Bytes encrypted = Ecb(true, body, key);
    Bytes out{p.flags};
    // The length counts the encrypted body and the sum behind it: 32 + 2 = 34.
    Put16(out, static_cast<uint16_t>(encrypted.size() + 2));
    Put32(out, p.linkId);
    out.insert(out.end(), encrypted.begin(), encrypted.end());
    // The sum runs over the whole packet so far, after encryption, so it can be checked without
    // the key.
    uint32_t sum = 0;
    for (uint8_t b : out)
        sum += b;
    Put16(out, static_cast<uint16_t>(sum));
    return out;
}

// Checks the sum and decrypts; clear receives the whole clear body.
inline bool Decode(const Bytes& packet, const uint8_t* key, HostPacket* out, Bytes* clear = nullptr)
{
    if (packet.size() < 9)
        return false;
    const unsigned n = Get16(&packet[1]);
    // The length leaves out the flags, the length field and the link id, which are 7 bytes. A
    // packet of 41 bytes must say 34.
    if (n + 7 != packet.size() || (n - 2) % 16 != 0)
        return false;
    uint32_t sum = 0;
    // Covers all but the last two bytes: for a length of 34 these are bytes 0 to 38, with the sum
    // at 39.
    for (unsigned i = 0; i < n + 5; ++i)
        sum += packet[i];
    if (static_cast<uint16_t>(sum) != Get16(&packet[n + 5]))
        return false;
    const Bytes body = Ecb(false, Bytes(packet.begin() + 7, packet.begin() + 7 + (n - 2)), key);
    // Filled before the kind is checked, so a caller can look at the body even when Decode returns
    // false.
    if (clear != nullptr)
        *clear = body;
    out->flags = packet[0];
    out->linkId = Get32(&packet[3]);
    out->kind = Get16(&body[0]);
    memcpy(out->mac, &body[2], 6);
    out->number = Get16(&body[8]);
    out->request = Get32(&body[10]);
    out->code = body[14];
    unsigned at = 15;
    if (out->kind == 23432) {
        out->ownSequence = Get32(&body[15]);
        out->echo = Get32(&body[19]);
        // The payload starts behind the two sequences: 15 + 4 + 4.
        at = 23;
    }
    out->payload.assign(body.begin() + at, body.end());
    // A wrong key passes the sum but garbles the body; an unknown kind is what gives it away.
    return out->kind == 12321 || out->kind == 23432;
}

// A UDP socket of the scripted host on loopback.
class HostSocket {
public:
    HostSocket()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 makes the system pick a free port, which getsockname reads back for Port.
        sockaddr_in a = Loopback(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t size = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
    }
    ~HostSocket() { close(m_fd); }
    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    uint16_t Port() const { return m_port; }
    void SendTo(uint16_t port, const Bytes& bytes) const
    {
        sockaddr_in a = Loopback(port);
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram, or nothing within waitMs.
    Bytes Receive(int waitMs = 200) const
    {
        // Waiting with poll keeps a missing packet from blocking the test. An empty result stands
        // for a timeout or an error.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return Bytes();
        // Larger than the packets expected here; recv would cut off the rest of a longer datagram.
        Bytes b(4096);
        const ssize_t n = recv(m_fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int m_fd;
    uint16_t m_port;
};

}  // namespace iplinktest
