/*
 * Takes SCGI requests from sockets to the program and carries the answers back, in one thread. A
 * pass over a port selects without waiting, accepts at most one connection, then reads from, sends
 * to or closes the existing ones as needed. Received bytes go through a resumable parser, which
 * copies headers and body into the request and puts it on the ready list. scgi_recv takes it off
 * and turns its connection to answering; scgi_send only stores the answer, which a later pass
 * sends. Closing a connection also frees its one request, so the request pointer ends with it.
 */
#include "scgilib/scgilib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "platform/BoardPath.h"
#include "platform/PlatformClock.h"
#include "platform/WinApi.h"

SCGI_PORT* first_scgi_port = nullptr;
SCGI_PORT* last_scgi_port = nullptr;
SCGI_REQUEST* first_scgi_req = nullptr;
SCGI_REQUEST* last_scgi_req = nullptr;
SCGI_REQUEST* first_scgi_unrecved_req = nullptr;
SCGI_REQUEST* last_scgi_unrecved_req = nullptr;
// The ports share these sets in turn: a pass over one port clears and refills them, so their
// contents hold only for that pass.
fd_set scgi_inset;
fd_set scgi_outset;
fd_set scgi_excset;
int scgi_debug = 0;
scgi_newfd_callback scgi_fd_newfd_cb = nullptr;
scgi_freefd_callback scgi_fd_freefd_cb = nullptr;

const SCGI_PROFILE SCGI_PROFILE_POSTRELAY = {2, 1, "(postrelay)"};
const SCGI_PROFILE SCGI_PROFILE_CHUNKSAVE = {1000, 0, ""};

namespace {

SCGI_PROFILE g_profile = SCGI_PROFILE_POSTRELAY;

[[noreturn]] void scgi_out_of_ram()
{
    fprintf(stderr, "scgilib: Out of RAM! Emergency shutdown.\n");
    abort();
}

// Callers rely on the zeroed memory: new records start with null links, state 0 and parse_state 0
// without setting them one by one. The result is never null.
void* scgi_calloc(size_t size)
{
    void* p = calloc(1, size);
    if (p == nullptr)
        scgi_out_of_ram();
    return p;
}

char* scgi_copy(const char* text, size_t length)
{
    char* p = static_cast<char*>(scgi_calloc(length + 1));
    memcpy(p, text, length);
    return p;
}

// Seconds for the idle rule. The monotonic clock: setting the board's time
// must neither close every connection nor keep idle ones for ever.
time_t scgi_now()
{
    return static_cast<time_t>(PlatformClock::MonotonicMs() / 1000);
}

void unlink_ready(SCGI_REQUEST* r)
{
    // A sole entry has two null links, just like a request that is off the list, so the head
    // pointer has to tell them apart.
    bool queued = r->prev_ready != nullptr || r->next_ready != nullptr || first_scgi_unrecved_req == r;
    if (!queued)
        return;
    if (r->prev_ready)
        r->prev_ready->next_ready = r->next_ready;
    else
        first_scgi_unrecved_req = r->next_ready;
    if (r->next_ready)
        r->next_ready->prev_ready = r->prev_ready;
    else
        last_scgi_unrecved_req = r->prev_ready;
    // With its links cleared, a request already taken by scgi_recv is found off the list when its
    // connection closes later.
    r->next_ready = r->prev_ready = nullptr;
}

// Appends at the tail while scgi_recv takes from the head, so requests come out in the order they
// became complete.
void queue_ready(SCGI_REQUEST* r)
{
    r->next_ready = nullptr;
    r->prev_ready = last_scgi_unrecved_req;
    if (last_scgi_unrecved_req)
        last_scgi_unrecved_req->next_ready = r;
    else
        first_scgi_unrecved_req = r;
    last_scgi_unrecved_req = r;
}

// Reached only through scgi_kill_socket. The cached header fields need no free of their own, as
// they point at values that go with the header list.
void free_scgi_request(SCGI_REQUEST* r)
{
    if (r->dead)
        *r->dead = 1;
    if (r->prev)
        r->prev->next = r->next;
    else
        first_scgi_req = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        last_scgi_req = r->prev;
    unlink_ready(r);
    for (SCGI_HEADER* h = r->first_header; h != nullptr;) {
        SCGI_HEADER* next = h->next;
        free(h->name);
        free(h->value);
        free(h);
        h = next;
    }
    free(r->body);
    free(r);
}

// Ends a connection after a full answer as well as after an error. Callers must not touch d or its
// request afterwards, and a loop over the list must have read d->next before the call.
void scgi_kill_socket(SCGI_DESC* d)
{
    SCGI_PORT* p = d->port;
    if (d->prev)
        d->prev->next = d->next;
    else
        p->first_desc = d->next;
    if (d->next)
        d->next->prev = d->prev;
    else
        p->last_desc = d->prev;
    free(d->input);
    free(d->output);
    free_scgi_request(d->request);
    // Runs before close, while the descriptor number still belongs to this connection and cannot
    // have been given to another.
    if (scgi_fd_freefd_cb)
        scgi_fd_freefd_cb(d->sock, d->user_data);
    close(d->sock);
    free(d);
}

void scgi_deal_with_socket_out_of_ram(SCGI_DESC* d)
{
    scgi_kill_socket(d);
}

// Not empty; an optional leading minus, then decimal digits only.
bool scgi_is_number(const char* text)
{
    if (*text == '-')
        ++text;
    if (*text == '\0')
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// The content length of a CONTENT_LENGTH value; -1 for a negative one or
// one no request can carry.
int content_length_of(const char* text)
{
    // The caller has checked the digits with scgi_is_number. A minus is accepted only for zero:
    // "-0" gives 0 and "-5" gives -1.
    bool negative = *text == '-';
    if (negative)
        ++text;
    long long value = 0;
    for (; *text; ++text) {
        value = value * 10 + (*text - '0');
        // Checked after each digit, so a long digit string stops just past 20971520 and cannot
        // overflow value.
        if (value > SCGI_INPUT_LIMIT)
            return -1;
    }
    if (negative && value != 0)
        return -1;
    return static_cast<int>(value);
}

// Points the matching request field at the header's own value, without a copy. A repeated header
// overwrites the field, so the last one wins here, whereas scgi_header returns the first.
void set_cached_header(SCGI_REQUEST* r, const char* name, char* value)
{
    struct Cached {
        const char* name;
        char* SCGI_REQUEST::*field;
    };
    static const Cached kCached[] = {
        {"HTTP_HOST", &SCGI_REQUEST::host},
        {"QUERY_STRING", &SCGI_REQUEST::query_string},
        {"REQUEST_URI", &SCGI_REQUEST::request_uri},
        {"HTTP_CACHE_CONTROL", &SCGI_REQUEST::cache_control},
        {"HTTP_COOKIE", &SCGI_REQUEST::cookie},
        {"HTTP_CONNECTION", &SCGI_REQUEST::connection},
        {"HTTP_ACCEPT_ENCODING", &SCGI_REQUEST::accept_encoding},
        {"HTTP_ACCEPT_LANGUAGE", &SCGI_REQUEST::accept_language},
        {"HTTP_ACCEPT_CHARSET", &SCGI_REQUEST::accept_charset},
        {"HTTP_ACCEPT", &SCGI_REQUEST::accept},
        {"HTTP_USER_AGENT", &SCGI_REQUEST::user_agent},
        {"USER_AGENT", &SCGI_REQUEST::user_agent},
        {"REMOTE_ADDR", &SCGI_REQUEST::remote_addr},
        {"SERVER_PORT", &SCGI_REQUEST::server_port},
        {"SERVER_ADDR", &SCGI_REQUEST::server_addr},
        {"SERVER_PROTOCOL", &SCGI_REQUEST::server_protocol},
    };
    for (const Cached& c : kCached)
        if (strcmp(name, c.name) == 0)
            r->*c.field = value;
}

// The comparison is exact in case: "POST" gives SCGI_METHOD_POST, "post" gives SCGI_METHOD_OTHER.
SCGI_METHOD method_of(const char* value)
{
    static const struct {
        const char* text;
        SCGI_METHOD method;
    } kMethods[] = {{"GET", SCGI_METHOD_GET},       {"POST", SCGI_METHOD_POST}, {"PUT", SCGI_METHOD_PUT},
                    {"OPTIONS", SCGI_METHOD_OPTIONS}, {"DELETE", SCGI_METHOD_DELETE}, {"HEAD", SCGI_METHOD_HEAD}};
    for (const auto& m : kMethods)
        if (strcmp(value, m.text) == 0)
            return m.method;
    return SCGI_METHOD_OTHER;
}

// Adds one header; false when the connection was closed.
bool scgi_add_header(SCGI_DESC* d, const char* nameText, size_t nameLength, const char* valueText,
                     size_t valueLength)
{
    SCGI_REQUEST* r = d->request;
    char* name = scgi_copy(nameText, nameLength);
    char* value = scgi_copy(valueText, valueLength);
    // SCGI requires CONTENT_LENGTH as the first header, so anything else there, or an unusable
    // number, closes the connection. Later headers skip this block, so a repeated CONTENT_LENGTH
    // cannot change the body size.
    if (r->first_header == nullptr) {
        int length = -1;
        if (strcmp(name, "CONTENT_LENGTH") == 0 && scgi_is_number(value))
            length = content_length_of(value);
        if (length < 0) {
            // The copies are not in the header list yet, so closing the connection would not free
            // them.
            free(name);
            free(value);
            scgi_kill_socket(d);
            return false;
        }
        r->content_length = length;
    }
    SCGI_HEADER* h = static_cast<SCGI_HEADER*>(scgi_calloc(sizeof(SCGI_HEADER)));
    h->name = name;
    h->value = value;
    h->prev = r->last_header;
    if (r->last_header)
        r->last_header->next = h;
    else
        r->first_header = h;
    r->last_header = h;
    if (strcmp(name, "SCGI") == 0 && strcmp(value, "1") == 0)
        r->scgi = 1;
    if (strcmp(name, "REQUEST_METHOD") == 0)
        r->method = method_of(value);
    set_cached_header(r, name, value);
    return true;
}

// Copies the body out of the input, so later growth of the input buffer cannot move it. The extra
// zero byte lets the body be read as text, and bytes received beyond the content length are left
// out.
void queue_request(SCGI_DESC* d, const char* body, int length)
{
    SCGI_REQUEST* r = d->request;
    r->body = static_cast<char*>(scgi_calloc(static_cast<size_t>(length) + (length == 0 ? 2 : 1)));
    if (length > 0)
        memcpy(r->body, body, static_cast<size_t>(length));
    // State 4 stops the parser, so further bytes on the connection cannot queue the request a
    // second time.
    d->parse_state = 4;
    queue_ready(r);
}

// Parses what arrived since the last call. Any protocol error closes the
// connection: the descriptor must not be used after a call.
void scgi_parse_input(SCGI_DESC* d)
{
    // Position and state live in the connection, so a request may arrive in pieces split anywhere.
    // Take "24:" with the headers CONTENT_LENGTH = 5 and SCGI = 1: names and values with their
    // zeros fill 15 + 2 + 5 + 2 = 24 bytes, header_end becomes 24 + 2 + 2 = 28, the comma sits at
    // offset 27, the body starts at 28 and body_end is 33.
    SCGI_REQUEST* r = d->request;
    static_assert(SCGI_INPUT_LIMIT < INT_MAX / 2, "offsets stay in int");
    while (d->parse_state != 4) {
        if (d->parse_state == 3) {
            if (d->input_len >= d->body_end)
                queue_request(d, d->input + d->parse_mark, r->content_length);
            return;
        }
        if (d->parse_count >= d->input_len)
            return;
        char c = d->input[d->parse_count];
        // A missing length, a length of zero or a leading zero is refused at the first byte.
        if (d->parse_count == 0 && (c == '0' || c == ':')) {
            scgi_kill_socket(d);
            return;
        }
        switch (d->parse_state) {
        case 0:
            if (c >= '0' && c <= '9') {
                d->header_end = d->header_end * 10 + (c - '0');
                // A header block no request can carry is refused at once.
                if (d->header_end > SCGI_INPUT_LIMIT) {
                    scgi_kill_socket(d);
                    return;
                }
                ++d->parse_count;
            } else if (c == ':') {
                // The length, its digits, the colon and the comma.
                d->header_end += d->parse_count + 2;
                ++d->parse_count;
                d->parse_mark = d->parse_count;
                d->parse_state = 1;
            } else {
                scgi_kill_socket(d);
                return;
            }
            break;
        case 1:
            // The block may end only where a new name could start. This byte must be the comma,
            // the one before it the zero of the last value, which catches a name cut short, and
            // SCGI = 1 must have been seen.
            if (d->parse_count + 1 == d->header_end) {
                if (c != ',' || d->input[d->parse_count - 1] != '\0' || !r->scgi) {
                    scgi_kill_socket(d);
                    return;
                }
                ++d->parse_count;
                if (r->content_length == 0) {
                    queue_request(d, nullptr, 0);
                    return;
                }
                d->body_end = d->header_end + r->content_length;
                d->parse_mark = d->parse_count;
                d->parse_state = 3;
            } else if (c != '\0') {
                ++d->parse_count;
            } else if (d->parse_count == d->parse_mark) {
                scgi_kill_socket(d);  // empty header name
                return;
            } else {
                // parse_mark stays on the name, so state 2 can still find it when the value ends.
                ++d->parse_count;
                d->parse_state = 2;
            }
            break;
        case 2:
            if (d->parse_count + 1 == d->header_end) {
                scgi_kill_socket(d);  // the block ends inside a value
                return;
            }
            if (c != '\0') {
                ++d->parse_count;
            } else {
                // strlen stops at the zero that ended state 1. The value runs from the byte after
                // it to the zero at parse_count, and may be empty with length 0.
                const char* name = d->input + d->parse_mark;
                size_t nameLength = strlen(name);
                const char* value = name + nameLength + 1;
                size_t valueLength = static_cast<size_t>(d->input + d->parse_count - value);
                ++d->parse_count;
                // On false d has been freed, so even the loop condition must not be evaluated
                // again.
                if (!scgi_add_header(d, name, nameLength, value, valueLength))
                    return;
                d->parse_mark = d->parse_count;
                d->parse_state = 1;
            }
            break;
        }
    }
}

// Grows the input by one step; false when the connection was closed.
bool resize_buffer(SCGI_DESC* d)
{
    // Growth stops short of the limit: the largest buffer is 159 steps of 131072, or 20840448
    // bytes, and the step that would reach 20971520 closes the connection.
    int size = d->input_size + SCGI_INPUT_STEP;
    if (size >= SCGI_INPUT_LIMIT) {
        scgi_kill_socket(d);
        return false;
    }
    // The block may move, which is why the parser keeps offsets instead of pointers into the
    // input. On failure the old block is still valid and is freed with the connection.
    char* p = static_cast<char*>(realloc(d->input, static_cast<size_t>(size) + 1));
    if (p == nullptr) {
        scgi_deal_with_socket_out_of_ram(d);
        return false;
    }
    d->input = p;
    d->input_size = size;
    d->input[size] = '\0';
    return true;
}

// Reads what the connection has; 1 when anything arrived. The connection
// may be closed by the call.
int scgi_listen_to_request(SCGI_DESC* d)
{
    // Reads until the connection stays quiet for read_wait_ms, the peer closes or an error comes,
    // and parses only then. The other connections wait meanwhile: up to 2 ms per poll with
    // postrelay's profile, 1000 ms with chunksave's.
    bool received = false;
    ssize_t last = 0;
    int error = 0;
    for (;;) {
        pollfd p = {d->sock, POLLIN, 0};
        int ready = poll(&p, 1, g_profile.read_wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            fprintf(stderr, "poll -1 error:%d \n", error);
            last = -1;
            break;
        }
        if (ready == 0) {
            last = 0;
            break;
        }
        // The last five bytes stay unused. Growing the buffer as soon as that margin is reached
        // keeps room at 1 or more, so recv is never asked for 0 bytes, which would look like a
        // closed peer. A new buffer of 131072 gives 131067.
        int room = d->input_size - d->input_len - 5;
        int want = room < SCGI_INPUT_STEP ? room : SCGI_INPUT_STEP;
        last = recv(d->sock, d->input + d->input_len, static_cast<size_t>(want), 0);
        if (last < 0) {
            error = errno;
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                fprintf(stderr, "error:%d, readsize:%d\n", error, static_cast<int>(last));
            break;
        }
        if (last == 0)
            break;
        received = true;
        d->input_len += static_cast<int>(last);
        if (d->input_len >= d->input_size - 5 && !resize_buffer(d))
            return 0;
    }
    if (received) {
        scgi_parse_input(d);
        return 1;
    }
    // When nothing was read, only EAGAIN or EWOULDBLOCK keeps the connection; a closed peer or
    // another error ends it.
    if (last == 0 || (error != EAGAIN && error != EWOULDBLOCK))
        scgi_kill_socket(d);
    return 0;
}

// Sends what the socket takes now and keeps the rest for a later pass. If 12000 of 20000 bytes are
// taken, output_pos moves on by 12000 and output_len falls to 8000. The connection closes once the
// socket has taken the last byte.
void scgi_flush_response(SCGI_DESC* d)
{
    if (d->output_pos == nullptr)
        d->output_pos = d->output;
    ssize_t n = send(d->sock, d->output_pos, static_cast<size_t>(d->output_len), MSG_NOSIGNAL);
    if (n <= 0)
        return;
    if (n >= d->output_len) {
        scgi_kill_socket(d);
        return;
    }
    d->output_pos += n;
    d->output_len -= static_cast<int>(n);
}

void scgi_answer_the_phone(SCGI_PORT* p)
{
    int fd = accept(p->sock, nullptr, nullptr);
    if (fd < 0) {
        scgi_perror("Warning: scgilib's phone rang but something prevented scgilib from answering it.");
        return;
    }
    if (scgi_debug > 0)
        fprintf(stderr, "scgi_answer_the_phone: accept on port %d\n", fd);
    // The descriptor sets hold only descriptors below FD_SETSIZE.
    if (fd >= FD_SETSIZE) {
        scgi_perror("Warning: scgilib has too many connections open.  scgilib hung up the phone on this socket.");
        close(fd);
        return;
    }
    // Without this, sending an answer larger than the socket's free space could stop the single
    // thread, and with it the other connections.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        scgi_perror(
            "Warning: scgilib was unable to set a socket to non-blocking mode.  scgilib hung up the phone on this "
            "socket.");
        close(fd);
        return;
    }
    SCGI_DESC* d = static_cast<SCGI_DESC*>(scgi_calloc(sizeof(SCGI_DESC)));
    d->port = p;
    d->sock = fd;
    d->input_size = SCGI_INPUT_STEP;
    d->input = static_cast<char*>(scgi_calloc(static_cast<size_t>(d->input_size) + 1));
    d->output_size = SCGI_OUTPUT_SIZE;
    d->output = static_cast<char*>(scgi_calloc(static_cast<size_t>(d->output_size) + 1));
    d->last_active = scgi_now();
    if (scgi_fd_newfd_cb)
        d->user_data = scgi_fd_newfd_cb(fd, 1);
    SCGI_REQUEST* r = static_cast<SCGI_REQUEST*>(scgi_calloc(sizeof(SCGI_REQUEST)));
    r->desc = d;
    r->content_length = -1;
    r->prev = last_scgi_req;
    if (last_scgi_req)
        last_scgi_req->next = r;
    else
        first_scgi_req = r;
    last_scgi_req = r;
    d->request = r;
    d->prev = p->last_desc;
    if (p->last_desc)
        p->last_desc->next = d;
    else
        p->first_desc = d;
    p->last_desc = d;
}

void scgi_update_connections_port(SCGI_PORT* p)
{
    FD_ZERO(&scgi_inset);
    FD_ZERO(&scgi_outset);
    FD_ZERO(&scgi_excset);
    int highest = p->sock;
    FD_SET(p->sock, &scgi_inset);
    for (SCGI_DESC* d = p->first_desc; d != nullptr; d = d->next) {
        // A connection is watched for input until scgi_recv takes its request and for output after
        // that, so later bytes from the client stay unread.
        if (d->state == 0)
            FD_SET(d->sock, &scgi_inset);
        else
            FD_SET(d->sock, &scgi_outset);
        FD_SET(d->sock, &scgi_excset);
        if (d->sock > highest)
            highest = d->sock;
    }
    timeval zero = {0, 0};
    if (select(highest + 1, &scgi_inset, &scgi_outset, &scgi_excset, &zero) < 0) {
        // The sets cannot be relied on after a signal, so this pass is given up and the next one
        // starts afresh.
        if (errno == EINTR)
            return;
        fprintf(stderr, "Fatal: scgilib failed to poll the descriptors.\n");
        exit(1);
    }
    if (FD_ISSET(p->sock, &scgi_inset) && !FD_ISSET(p->sock, &scgi_excset))
        scgi_answer_the_phone(p);
    for (SCGI_DESC* d = p->first_desc; d != nullptr;) {
        SCGI_DESC* next = d->next;
        // A connection last active at second 100 survives second 160 and is closed from 161 on.
        // Waiting for the program does not count as activity, so the rule also limits how long an
        // answer may take to be queued.
        time_t now = scgi_now();
        // A connection accepted just now is in none of the sets.
        if (FD_ISSET(d->sock, &scgi_excset) || d->last_active + SCGI_IDLE_SECONDS < now) {
            scgi_kill_socket(d);
        } else if (d->state == 0 && FD_ISSET(d->sock, &scgi_inset)) {
            d->last_active = now;
            scgi_listen_to_request(d);
        } else if (d->state == 1 && d->output_len > 0 && FD_ISSET(d->sock, &scgi_outset)) {
            d->last_active = now;
            scgi_flush_response(d);
        }
        d = next;
    }
}

}  // namespace

void scgi_set_profile(const SCGI_PROFILE& profile)
{
    g_profile = profile;
}

const SCGI_PROFILE& scgi_get_profile()
{
    return g_profile;
}

void scgi_perror(const char* message)
{
    fprintf(stderr, "%s%s\n", g_profile.prefix, message);
}

// On failure nothing stays open or listed: the port joins the list only after listen has
// succeeded.
int scgi_initialize(int port)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo* info = nullptr;
    if (getaddrinfo(nullptr, service, &hints, &info) != 0 || info == nullptr) {
        if (g_profile.report_startup)
            fprintf(stderr, "scgi_initialize: 1\n");
        return 0;
    }
    sockaddr_in address;
    memcpy(&address, info->ai_addr, sizeof address);
    freeaddrinfo(info);
    // The simulated board's network is the development machine's loopback.
    if (IsSimulatedBoard())
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        if (g_profile.report_startup)
            fprintf(stderr, "socket failed: %d\n", errno);
        return 0;
    }
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sock >= FD_SETSIZE || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(sock, 32) != 0) {
        if (g_profile.report_startup)
            fprintf(stderr, "scgi_initialize: 3\n");
        close(sock);
        return 0;
    }
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    SCGI_PORT* p = static_cast<SCGI_PORT*>(scgi_calloc(sizeof(SCGI_PORT)));
    p->port = port;
    p->sock = sock;
    if (scgi_fd_newfd_cb)
        p->user_data = scgi_fd_newfd_cb(sock, 0);
    p->prev = last_scgi_port;
    if (last_scgi_port)
        last_scgi_port->next = p;
    else
        first_scgi_port = p;
    last_scgi_port = p;
    return 1;
}

void scgi_update_connections()
{
    for (SCGI_PORT* p = first_scgi_port; p != nullptr; p = p->next)
        scgi_update_connections_port(p);
}

// The network is served only when no request is ready. A program that keeps calling until it gets
// null therefore also drives the sending of its earlier answers. Such a pass may close a
// connection and free the request handed out before.
SCGI_REQUEST* scgi_recv()
{
    if (first_scgi_unrecved_req == nullptr)
        scgi_update_connections();
    SCGI_REQUEST* r = first_scgi_unrecved_req;
    if (r == nullptr)
        return nullptr;
    unlink_ready(r);
    r->desc->state = 1;
    return r;
}

// Copies the answer, so the caller may release its bytes right after the call. A refused call
// leaves an answer queued earlier as it was.
int scgi_send(SCGI_REQUEST* request, const char* bytes, int length)
{
    if (request == nullptr || length < 0 || (bytes == nullptr && length > 0))
        return 0;
    SCGI_DESC* d = request->desc;
    // The initial buffer of 16384 takes answers up to 16378 bytes; one of 16379 gets a new buffer
    // of 16385.
    if (length < d->output_size - 5) {
        if (length > 0)
            memcpy(d->output, bytes, static_cast<size_t>(length));
    } else {
        char* p = static_cast<char*>(calloc(1, static_cast<size_t>(length) + 6));
        if (p == nullptr)
            return 0;
        memcpy(p, bytes, static_cast<size_t>(length));
        free(d->output);
        d->output = p;
        d->output_size = length + 6;
    }
    d->output_len = length;
    d->output_pos = d->output;
    return 1;
}

int scgi_write(SCGI_REQUEST* request, const char* text)
{
    if (text == nullptr)
        return 0;
    return scgi_send(request, text, static_cast<int>(strlen(text)));
}

int scgi_302_redirect(SCGI_REQUEST* request, const char* location)
{
    static const char kFormat[] = "Status: 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n";
    if (location == nullptr)
        return 0;
    // sizeof counts the terminator and the two characters of %s, so the text fits: "/a" needs 55
    // bytes and gets 57.
    size_t size = strlen(location) + sizeof kFormat;
    char* text = static_cast<char*>(calloc(1, size));
    if (text == nullptr)
        return 0;
    int length = snprintf(text, size, kFormat, location);
    int result = scgi_send(request, text, length);
    free(text);
    return result;
}

// Must come before scgi_initialize if the listening socket is to be reported too. A null pointer
// turns that callback off.
void scgi_register_fd_callbacks(scgi_newfd_callback newfd, scgi_freefd_callback freefd)
{
    scgi_fd_newfd_cb = newfd;
    scgi_fd_freefd_cb = freefd;
}

void scgi_close_all()
{
    while (first_scgi_port != nullptr) {
        SCGI_PORT* p = first_scgi_port;
        while (p->first_desc != nullptr)
            scgi_kill_socket(p->first_desc);
        close(p->sock);
        first_scgi_port = p->next;
        free(p);
    }
    last_scgi_port = nullptr;
}

int scgi_program_main(const char* name, int port, const SCGI_PROFILE& profile, void (*pass)())
{
    // A web server that hangs up early must not end the program.
    signal(SIGPIPE, SIG_IGN);
    scgi_set_profile(profile);
    if (!scgi_initialize(port)) {
        fprintf(stderr, "Failed %s.dll port %d.\n", name, port);
        return 0;
    }
    fprintf(stderr, "Successfully %s.dll port %d.\n", name, port);
    for (;;) {
        // The passes select without waiting, so this pause keeps an idle loop from using the whole
        // processor.
        Sleep(100);
        pass();
    }
}

// Names match exactly in case. The returned text belongs to the request and must not be used after
// its connection closes.
const char* scgi_header(const SCGI_REQUEST* request, const char* name)
{
    for (const SCGI_HEADER* h = request->first_header; h != nullptr; h = h->next)
        if (strcmp(h->name, name) == 0)
            return h->value;
    return nullptr;
}
