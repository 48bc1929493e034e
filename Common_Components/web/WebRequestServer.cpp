// The local request server: the listening socket, one connection at a time,
// the request and answer frames and their two keys.
#include "web/CWebProtocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include "BuildSettings.h"
#include "core/CController.h"
#include "platform/BoundedMemory.h"
#include "platform/CWatchdog.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "web/WebCipher.h"

namespace {
using namespace WebRequestFrame;

// Integer division drops the remainder, so 20 gives 35 / 16 * 16 = 32, while 0 and 16 stay as they
// are.
unsigned RoundUpToBlocks(unsigned n)
{
    return (n + kBlockSize - 1) / kBlockSize * kBlockSize;
}

void CloseConnection(int fd)
{
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

// A session key character: codes 33 to 126 without the ones that would
// break a JSON text or a request line.
bool IsSessionKeyCharacter(uint8_t c)
{
    return c >= 33 && c <= 126 && c != '"' && c != '%' && c != ',' && c != ':' && c != '\\' && c != '{' && c != '}';
}
}  // namespace

// After a failure the socket may still be open in fd; ServerThread closes it and puts fd back to
// -1 so that the next pass starts afresh. Any other fd value counts as already listening.
bool CWebProtocol::OpenListenSocket(int& fd)
{
    if (m_stop.load())
        return false;
    if (fd != -1)
        return true;
    // Close-on-exec: a command the program runs (the archive tool, the
    // downloader) must not keep the port, or a connection, after the
    // program ends.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    int one = 1;
    // Without this option bind can fail after a restart while connections of the earlier run are
    // still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return false;
    sockaddr_in address;
    kmemset_s(&address, sizeof address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(m_anyPort ? 0 : m_port.load());
    // On the loopback address only processes of this machine can connect.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 10) != 0)
        return false;
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose, so the number it chose has to be read back into m_port.
    if (m_anyPort && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
    return true;
}

bool CWebProtocol::WaitReadable(int fd)
{
    // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
    if (fd < 0 || fd >= FD_SETSIZE)
        return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The one-second limit brings ServerThread back to its stop test and watchdog report when no
    // client comes. A timeout and a select error both give false.
    timeval timeout = {1, 0};
    return select(fd + 1, &set, nullptr, nullptr, &timeout) > 0;
}

// The result tells ServerThread whether to keep the listening socket: a timeout, a failed accept
// and a silent client all give true, because none of them needs a new socket.
bool CWebProtocol::ServeConnection(int listenFd)
{
    if (listenFd == -1)
        return false;
    if (!WaitReadable(listenFd))
        return true;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return true;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that connects but sends nothing is dropped after a second, as it would otherwise
    // hold up the only serving thread.
    if (!WaitReadable(fd)) {
        CloseConnection(fd);
        return true;
    }
    kmemset_s(m_requestBuffer, kBufferSize, 0, kBufferSize);
    const ssize_t got = recv(fd, m_requestBuffer, kBufferSize, 0);
    if (got <= 0) {
        CloseConnection(fd);
        return true;
    }
    // The last byte received is the mode, so its index is also the payload length: 33 bytes are 32
    // of payload and the mode at index 32.
    const uint32_t length = ProcessFrame(static_cast<uint32_t>(got - 1));
    // MSG_NOSIGNAL turns a connection closed by the client into an error result; a SIGPIPE would
    // by default end the program.
    if (length != 0 && send(fd, m_requestBuffer, length, MSG_NOSIGNAL) < 0)
        ZR5_LOG(4, "a web answer was not sent (errno %d)\n", errno);
    CloseConnection(fd);
    return true;
}

// Replaces the request in m_requestBuffer by its answer and returns the bytes to send, 0 for none.
// A request is payload and mode byte; an answer also has a length in front. The key is fetched
// once for both directions, so the client can read the answer even if the request changes the
// session id.
uint32_t CWebProtocol::ProcessFrame(uint32_t modeIndex)
{
    if (modeIndex >= kBufferSize)
        return 0;
    uint8_t mode = m_requestBuffer[modeIndex];
    AnsiString key;
    bool refused = false;
    if (mode == kDeviceKey) {
        key = m_deviceKey;
        // Without a device key nothing of a mode-1 frame can be read.
        refused = key.Length() != static_cast<int>(WebCipher::kKeySize);
    } else if (mode == kSessionKey) {
        key = SessionID();
        if (key.IsEmpty())
            mode = kPlain;
    } else {
        mode = kPlain;
    }
    if (refused) {
        // With no usable key the error answer has to go out as a plain frame.
        key = AnsiString();
        mode = kPlain;
    }
    const unsigned n = modeIndex;
    // Encrypted payloads are whole blocks; anything else is refused unread.
    if (!key.IsEmpty() && n % kBlockSize != 0)
        refused = true;
    if (!refused && !key.IsEmpty() &&
        !WebCipher::AesEcb(1, m_requestBuffer, n, reinterpret_cast<const uint8_t*>(key.c_str())))
        refused = true;

    AnsiString answer;
    if (!refused) {
        // The mode byte gives way to the terminator; strnlen then stops at the first NUL, which
        // also drops zero padding after the text.
        m_requestBuffer[modeIndex] = 0;
        const char* text = reinterpret_cast<const char*>(m_requestBuffer);
        answer = ProcessPOST(AnsiString(std::string(text, strnlen(text, n))), mode, false);
    } else {
        ZR5_LOG(1, "a web request frame was refused (mode %u, %u payload bytes)\n", mode, n);
    }
    if (answer.IsEmpty())
        answer = kJsonResultError;

    const unsigned room = kBufferSize - kLengthSize - 1;
    unsigned length = static_cast<unsigned>(answer.Length());
    // The size after padding counts: room is 32763, so a plain answer may have 32763 characters
    // but an encrypted one 32752, since 32753 would round up to 32768.
    if ((key.IsEmpty() ? length : RoundUpToBlocks(length)) > room) {
        ZR5_LOG(3, "a web answer of %u characters does not fit its frame\n", length);
        answer = kJsonResultError;
        length = static_cast<unsigned>(answer.Length());
    }
    // Besides removing the request, this supplies the zeros that pad the last cipher block.
    kmemset_s(m_requestBuffer, kBufferSize, 0, kBufferSize);
    kmemcpy_s(m_requestBuffer + kLengthSize, kBufferSize - kLengthSize, answer.c_str(), length);
    unsigned m = length;
    if (!key.IsEmpty()) {
        m = RoundUpToBlocks(length);
        if (!WebCipher::AesEcb(0, m_requestBuffer + kLengthSize, m, reinterpret_cast<const uint8_t*>(key.c_str()))) {
            // Never send what could not be encrypted.
            kmemset_s(m_requestBuffer, kBufferSize, 0, kBufferSize);
            return 0;
        }
    }
    m_requestBuffer[kLengthSize + m] = mode;
    // The total counts the length field and the mode byte too: 20 characters make 25 bytes plain,
    // or 32 + 5 = 37 encrypted. It is stored lowest byte first.
    const uint32_t total = m + kLengthSize + 1;
    m_requestBuffer[0] = static_cast<uint8_t>(total);
    m_requestBuffer[1] = static_cast<uint8_t>(total >> 8);
    m_requestBuffer[2] = static_cast<uint8_t>(total >> 16);
    m_requestBuffer[3] = static_cast<uint8_t>(total >> 24);
    return total;
}

// Derives 16 characters from the MAC address and the serial number, so the same board gives the
// same key each time. Any part of unexpected form gives the empty text, with which ProcessFrame
// refuses device-key frames.
AnsiString CWebProtocol::MakeDeviceKey()
{
    const AnsiString mac = MacAddressText();
    AnsiString serial;
    if (m_settings.boardData != nullptr) {
        uint32_t packed;
        kmemcpy_s(&packed, sizeof packed, m_settings.boardData + 92, sizeof packed);
        serial = SerialNumberText(packed);
    }
    if (mac.Length() != 17 || serial.Length() != 8)
        return AnsiString();
    AnsiString selection = mac;
    selection.Remove('-');
    if (selection.Length() != 12)
        return AnsiString();
    // Ten characters remain, one for each possible serial digit. For 00-11-22-33-44-55 they are
    // 1122334455, and the digit 4 picks the '3' at index 4.
    selection = selection.Right(10);
    std::string key;
    for (int i = 0; i < 8; ++i) {
        char c = serial.GetAt(i);
        // The serial text pads a leading zero of its year with a blank.
        if (c == ' ')
            c = '0';
        if (c < '0' || c > '9')
            return AnsiString();
        key.push_back(selection.GetAt(c - '0'));
    }
    // The second half repeats the first eight characters, each shifted by the offset modulo 256.
    for (int i = 0; i < 8; ++i)
        key.push_back(static_cast<char>((static_cast<uint8_t>(key[i]) + ZR5_WEB_DEVICE_KEY_OFFSET) & 0xFF));
    return AnsiString(key);
}

AnsiString CWebProtocol::MakeSessionKey()
{
    std::string key;
    uint8_t pool[64];
    int tries = 0;
    while (key.size() < 16 && tries++ < 16) {
        const ssize_t got = getrandom(pool, sizeof pool, 0);
        for (ssize_t i = 0; i < got && key.size() < 16; ++i) {
            // Unsuitable values are skipped, not mapped to others, so each permitted character
            // stays equally likely. The outer loop draws again when a pool yields too few, at most
            // 16 times.
            const uint8_t c = pool[i] & 127;
            if (IsSessionKeyCharacter(c))
                key.push_back(static_cast<char>(c));
        }
    }
    kmemset_s(pool, sizeof pool, 0, sizeof pool);
    // A key that is too short is never stored; the session id becomes empty instead.
    if (key.size() != 16)
        key.clear();
    MutexLocker lock(m_timerMutex);
    m_sessionId = AnsiString(key);
    return m_sessionId;
}

// Prepares the site before the port opens, then serves until m_stop is set. The watchdog task is
// registered only after InitWebSite, so the time spent unpacking is not supervised.
void CWebProtocol::ServerThread()
{
    InitWebSite();
    CWatchdog* watchdog = m_controller != nullptr ? m_controller->Watchdog() : nullptr;
    if (watchdog != nullptr)
        watchdog->RegisterTask(kWatchdogTaskIpLink);
    int fd = -1;
    while (!m_stop.load()) {
        // A requested reset ends this loop and also wakes the service thread, so that it need not
        // wait to notice m_stop.
        if (ResetRequested.load() != 0) {
            m_stop = true;
            WakeService();
            break;
        }
        if (!OpenListenSocket(fd) || !ServeConnection(fd)) {
            if (fd != -1)
                close(fd);
            fd = -1;
            // A port that cannot be had is tried again on the next pass.
            if (!m_stop.load())
                usleep(1000);
        }
        if (watchdog != nullptr)
            watchdog->ReportAlive(kWatchdogTaskIpLink);
    }
    if (fd != -1)
        close(fd);
    if (watchdog != nullptr)
        watchdog->UnregisterTask(kWatchdogTaskIpLink);
    // Cleared last, when the socket is closed and the watchdog task is gone.
    m_serverRunning = false;
}
