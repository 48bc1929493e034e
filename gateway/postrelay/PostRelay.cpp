/*
 * Passes web POST bodies to the controller over loopback TCP and returns its answers as plain
 * text. PostRelayMain hands PostRelayPass to the SCGI program loop, and each pass serves the
 * waiting requests one after another. ExchangeData opens a new connection per request, sends the
 * body, and collects an answer that starts with its own total length. Once connected, an exchange
 * that yields no whole answer is reported to the client as 503, and other methods get 501.
 */
#include "postrelay/PostRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/WinApi.h"

int postrelay_controller_port = kControllerWebPort;
// Used both as the wait for the first answer bytes and as the receive timeout of the socket; it is
// read anew for each connection.
int postrelay_answer_wait_ms = 5000;

namespace {

const char kAnswerHeader[] = "Status: %s\r\nContent-Type: text/plain\r\n\r\n";

uint32_t ReadLength(const unsigned char* bytes)
{
    // The lowest byte comes first: 10 00 00 00 in hex is 16.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The answer is complete when the count equals its length field; a length
// field below 5 (no payload, no mode byte) or above the buffer never is.
bool AnswerComplete(const unsigned char* buffer, int count)
{
    if (count < 4)
        return false;
    // The length counts its own four bytes, so a field of 16 needs exactly 16 bytes received; 15
    // or 17 are not complete.
    uint32_t total = ReadLength(buffer);
    return total >= 5 && total <= static_cast<uint32_t>(kAnswerBufferSize) && static_cast<uint32_t>(count) == total;
}

}  // namespace

int CreateSocketTCP(int* descriptor)
{
    *descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*descriptor < 0) {
        fprintf(stderr, "postrelay(TCP Socket INVALID)%d\n", *descriptor);
        *descriptor = -1;
        return 0;
    }
    int one = 1;
    // Failure here is only logged, since the connection works without the option.
    if (setsockopt(*descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        fprintf(stderr, "postrelay TCP setsocketopt error:%d\n", errno);
    // A controller that stops in the middle of an answer holds a read no
    // longer than the answer wait.
    timeval wait = {postrelay_answer_wait_ms / 1000, (postrelay_answer_wait_ms % 1000) * 1000};
    // Milliseconds are split into seconds and microseconds: 1250 becomes 1 and 250000.
    setsockopt(*descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(postrelay_controller_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do
        rc = connect(*descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fprintf(stderr, "postrelay(TCP Socket was unable to connect %d, errno:%d)\n", *descriptor, errno);
        // The descriptor is closed and set to -1 here, so a caller that gets 0 has nothing to
        // release.
        close(*descriptor);
        *descriptor = -1;
        return 0;
    }
    return 1;
}

void SendWebAcknowledge(SCGI_REQUEST* request, const char* status)
{
    char header[128];
    memset(header, 0, sizeof header);
    snprintf(header, sizeof header, kAnswerHeader, status);
    fprintf(stderr, "ack: %s\n", header);
    if (!scgi_write(request, header))
        fprintf(stderr, "Our response could not be sent, we couldn't allocate the necessary RAM.\n");
}

void ExchangeData(SCGI_REQUEST* request, const char* body, int length)
{
    int sock = -1;
    if (!CreateSocketTCP(&sock))
        return;
    // Static storage keeps the buffer off the stack but shares it between calls, so two exchanges
    // must not run at once. Clearing it removes the previous answer.
    static unsigned char buffer[kAnswerBufferSize];
    memset(buffer, 0, sizeof buffer);
    int count = 0;
    bool complete = false;
    // MSG_NOSIGNAL turns a connection closed by the controller into an error result; otherwise
    // SIGPIPE would by default end the process.
    ssize_t sent = send(sock, body, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(length)) {
        fprintf(stderr, "postrelay(TCP error sending:)%d\n", sent < 0 ? errno : 0);
    } else {
        pollfd p = {sock, POLLIN, 0};
        int ready;
        do
            ready = poll(&p, 1, postrelay_answer_wait_ms);
        while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            fprintf(stderr, "postrelay(Socket error !)\n");
        } else if (ready == 0) {
            fprintf(stderr, "postrelay(Receive timeout !)\n");
        } else {
            // An answer may arrive in pieces: 4 bytes, then 12, complete a 16-byte answer on the
            // second read. A read that brings nothing leaves count alone but uses up one of the
            // three tries.
            for (int read = 0; read < 3 && !complete; ++read) {
                if (count < kAnswerBufferSize) {
                    ssize_t n = recv(sock, buffer + count, static_cast<size_t>(kAnswerBufferSize - count), 0);
                    if (n > 0)
                        count += static_cast<int>(n);
                }
                complete = AnswerComplete(buffer, count);
                if (!complete)
                    Sleep(10);
            }
        }
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    if (!complete) {
        SendWebAcknowledge(request, "503 Service Unavailable");
        return;
    }
    // Drops the length field. AnswerComplete has already ensured a total of at least 5, so payload
    // is at least 1.
    int payload = static_cast<int>(ReadLength(buffer)) - 4;
    // The extra 128 bytes hold the header, which takes 44 for "200 OK"; a 12-byte payload is then
    // sent as 56 bytes.
    char* answer = static_cast<char*>(calloc(1, static_cast<size_t>(payload) + 128));
    if (answer == nullptr)
        return;
    int headerLength = snprintf(answer, 128, kAnswerHeader, "200 OK");
    memcpy(answer + headerLength, buffer + 4, static_cast<size_t>(payload));
    // The length is passed explicitly, so zero bytes in the payload do not cut the answer short.
    if (!scgi_send(request, answer, headerLength + payload))
        fprintf(stderr, "Our response could not be sent, we couldn't allocate the necessary RAM.\n");
    free(answer);
}

void PostRelayPass()
{
    // At most five requests are taken before control returns to the program loop; a null request
    // ends the pass early.
    for (int i = 0; i < 5; ++i) {
        SCGI_REQUEST* request = scgi_recv();
        if (request == nullptr)
            break;
        if (request->method == SCGI_METHOD_POST) {
            ExchangeData(request, request->body, request->content_length);
        } else {
            SendWebAcknowledge(request, "501 Not Implemented");
            fprintf(stderr, "Only POST supported\n");
        }
    }
}

int PostRelayMain()
{
    return scgi_program_main("postrelay", kPostRelayPort, SCGI_PROFILE_POSTRELAY, PostRelayPass);
}
