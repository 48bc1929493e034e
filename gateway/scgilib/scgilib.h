// Single-threaded SCGI server library of the web gateway programs. It
// listens on TCP ports, accepts without blocking, collects each
// connection's one request (the netstring of headers, then the body) and
// hands complete requests out through scgi_recv; the program answers with
// scgi_write or scgi_send and the library sends the answer and closes the
// connection. The program polls; the library never calls the program.
#pragma once
#include <sys/select.h>
#include <ctime>

enum SCGI_METHOD {
    SCGI_METHOD_NONE = 0,   // no REQUEST_METHOD header
    SCGI_METHOD_OTHER = 1,  // any other value
    SCGI_METHOD_GET = 2,
    SCGI_METHOD_POST = 3,
    SCGI_METHOD_PUT = 4,
    SCGI_METHOD_DELETE = 5,
    SCGI_METHOD_HEAD = 6,
    SCGI_METHOD_OPTIONS = 7,
};

struct SCGI_PORT;
struct SCGI_DESC;
struct SCGI_REQUEST;

struct SCGI_HEADER {
    SCGI_HEADER* next;
    SCGI_HEADER* prev;
    char* name;
    char* value;
};

struct SCGI_REQUEST {
    SCGI_REQUEST* next;
    SCGI_REQUEST* prev;
    SCGI_REQUEST* next_ready;
    SCGI_REQUEST* prev_ready;
    SCGI_DESC* desc;
    SCGI_HEADER* first_header;
    SCGI_HEADER* last_header;
    char* body;           // content_length bytes and a zero (two zeros when empty)
    int content_length;   // -1 until CONTENT_LENGTH was read
    unsigned char scgi;   // 1 once SCGI = 1 was read
    int* dead;            // set to 1 when the library frees the request
    SCGI_METHOD method;
    // Values of the headers, pointing into the header list (null when absent).
    char* host;
    char* query_string;
    char* request_uri;
    char* cache_control;
    char* cookie;
    char* connection;
    char* accept_encoding;
    char* accept_language;
    char* accept_charset;
    char* accept;
    char* user_agent;
    char* remote_addr;
    char* server_port;
    char* server_addr;
    char* server_protocol;
};

struct SCGI_DESC {
    SCGI_DESC* next;
    SCGI_DESC* prev;
    SCGI_PORT* port;
    SCGI_REQUEST* request;
    int sock;
    char* input;          // input_size + 1 bytes
    int input_size;
    int input_len;
    char* output;         // output_size + 1 bytes
    int output_size;
    int output_len;       // answer bytes still to send
    time_t last_active;   // monotonic seconds of the accept, last read or send
    int state;            // 0 receiving, 1 answering
    char* output_pos;     // next answer byte to send
    int user_data;
    int parse_count;      // bytes of input consumed by the parser
    int parse_mark;       // offset of the header name being read, later of the body
    int header_end;       // parse_count after the comma that ends the headers
    int body_end;         // input length at which the body is complete
    int parse_state;      // 0 length, 1 name, 2 value, 3 body, 4 queued
};

struct SCGI_PORT {
    SCGI_PORT* next;
    SCGI_PORT* prev;
    SCGI_DESC* first_desc;
    SCGI_DESC* last_desc;
    int port;             // the bound port number (the system's choice for 0)
    int sock;
    int user_data;
};

// What the two programs' builds of the library differ in.
struct SCGI_PROFILE {
    int read_wait_ms;         // wait for more input of a readable connection
    int report_startup;       // print why scgi_initialize failed
    const char* prefix;       // prefix of scgi_perror's lines
};

typedef int (*scgi_newfd_callback)(int descriptor, int is_connection);
typedef void (*scgi_freefd_callback)(int descriptor, int user_data);

extern SCGI_PORT* first_scgi_port;
extern SCGI_PORT* last_scgi_port;
extern SCGI_REQUEST* first_scgi_req;
extern SCGI_REQUEST* last_scgi_req;
extern SCGI_REQUEST* first_scgi_unrecved_req;
extern SCGI_REQUEST* last_scgi_unrecved_req;
extern fd_set scgi_inset;
extern fd_set scgi_outset;
extern fd_set scgi_excset;
extern int scgi_debug;
extern scgi_newfd_callback scgi_fd_newfd_cb;
extern scgi_freefd_callback scgi_fd_freefd_cb;

// Sizes and limits.
const int SCGI_INPUT_STEP = 0x20000;
const int SCGI_INPUT_LIMIT = 20971520;
const int SCGI_OUTPUT_SIZE = 0x4000;
const int SCGI_IDLE_SECONDS = 60;

// The profile of the program (default: postrelay's).
void scgi_set_profile(const SCGI_PROFILE& profile);
const SCGI_PROFILE& scgi_get_profile();
extern const SCGI_PROFILE SCGI_PROFILE_POSTRELAY;
extern const SCGI_PROFILE SCGI_PROFILE_CHUNKSAVE;

// 1 when the port listens (port 0: a free port, see last_scgi_port->port).
int scgi_initialize(int port);
// The next complete request, or null.
SCGI_REQUEST* scgi_recv();
// scgi_send of the text without its terminator.
int scgi_write(SCGI_REQUEST* request, const char* text);
// 1 when the answer is queued (it replaces an earlier one), 0 when refused.
int scgi_send(SCGI_REQUEST* request, const char* bytes, int length);
// One pass over every port: accept, read, send, close.
void scgi_update_connections();
int scgi_302_redirect(SCGI_REQUEST* request, const char* location);
void scgi_register_fd_callbacks(scgi_newfd_callback newfd, scgi_freefd_callback freefd);
// Prints one message line to standard error with the profile's prefix.
void scgi_perror(const char* message);
// Closes every connection and port (end of a program or of a test).
void scgi_close_all();
// The start-up and request loop of a gateway program: the profile, the
// port (on failure "Failed <name>.dll port <port>." and the result 0), then
// for ever a 100-ms pause and one pass of the program over its requests.
int scgi_program_main(const char* name, int port, const SCGI_PROFILE& profile, void (*pass)());
// The value of a header of the request, null when absent.
const char* scgi_header(const SCGI_REQUEST* request, const char* name);
