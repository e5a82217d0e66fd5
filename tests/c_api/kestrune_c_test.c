/* The C interface end to end: a host in C creates the module, logs in to the reference server
 * on 127.0.0.1, sends data and reads the echoes, and meets every argument check on the way. */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrune/kestrune_c.h"
#include "kestrune/version.h"

/* Checks count their failures and carry on, so a single run can report several, and main turns the
   count into the exit status. The checks that need no server come first; then two child servers
   start, an ordinary one and one with the short-block quirk, and test_session takes a module
   through its life against both. The callbacks store what arrives in one struct events, handed
   over as the user pointer, and pump_until dispatches until a counter in it reaches a target.
   Those counters are not reset between steps, so the expected totals depend on the order and
   number of the calls before them. */
extern char** environ;

/* Touched by the main thread alone: the second thread stores its results for the main thread to
   check, so no lock is needed. */
static int failures = 0;

/* The do-while makes it one statement, so it can stand as the body of an if without braces. The
   condition is evaluated once, so calls with side effects may be made inside it. A failure does
   not leave the function; code that needs the checked value must test it again. */
#define CHECK(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);    \
            ++failures;                                                                        \
        }                                                                                      \
    } while (0)

static const uint8_t kKey[8] = {0x5e, 0x1f, 0x0a, 0x2b, 0x3c, 0x4d, 0x6e, 0x7f};

/* ---- the reference server, as a child process --------------------------------------------- */

struct server {
    /* -1 when there is no child. stop_server signals only a pid above 0, because kill with 0 or -1
       would reach a whole group of processes. */
    pid_t pid;
    /* The read end of the child's standard output, -1 when there is none. It stays open until
       stop_server, since a later write by the child would otherwise meet a broken pipe. */
    int output;
    uint16_t port;
};

/* Starts kestrune-server with the extra arguments and reads its port from "listening ...". */
static int start_server(struct server* server, const char* extra1, const char* extra2) {
    int pipe_fds[2];
    posix_spawn_file_actions_t actions;
    /* Five fixed arguments, at most two extra ones and the terminating NULL take 8 of the 9
       places. */
    char* argv[9];
    int argc = 0;
    char line[256];
    size_t used = 0;
    const char* prefix = "listening 127.0.0.1:";

    /* Set before anything can fail, so that stop_server may be called whatever this function
       returns. */
    server->pid = -1;
    server->output = -1;
    server->port = 0;
    if (pipe(pipe_fds) != 0) return 0;
    argv[argc++] = (char*)KESTRUNE_SERVER_BIN;
    argv[argc++] = (char*)"--port";
    argv[argc++] = (char*)"0";
    argv[argc++] = (char*)"--reply-code";
    /* The code test_session expects in the login reply. */
    argv[argc++] = (char*)"42";
    if (extra1) argv[argc++] = (char*)extra1;
    if (extra2) argv[argc++] = (char*)extra2;
    argv[argc] = NULL;

    posix_spawn_file_actions_init(&actions);
    /* The actions run in the child in this order: the write end becomes its standard output, then
       its copy of the read end is closed. */
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    /* posix_spawn returns an error number, and after a failure the pid it leaves is unspecified,
       hence the reset to -1. */
    if (posix_spawn(&server->pid, KESTRUNE_SERVER_BIN, &actions, NULL, argv, environ) != 0)
        server->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    /* The parent's write end has to go: while it is open, a child that exits early gives no end of
       file, and the read below could not report it. */
    close(pipe_fds[1]);
    if (server->pid < 0) {
        close(pipe_fds[0]);
        return 0;
    }
    server->output = pipe_fds[0];

    /* Bounded: the first line comes at once or something is wrong. */
    while (used + 1 < sizeof line) {
        struct pollfd fd;
        char* end;
        ssize_t n;
        fd.fd = server->output;
        fd.events = POLLIN;
        fd.revents = 0;
        /* Up to five seconds for each piece of the line. The failure returns from here on leave
           the child and the pipe in the struct for the caller to pass to stop_server. */
        if (poll(&fd, 1, 5000) <= 0) return 0;
        /* A pipe may hand over the line in pieces, so each read appends at used and leaves one
           byte for the terminator. */
        n = read(server->output, line + used, sizeof line - 1 - used);
        if (n <= 0) return 0;
        used += (size_t)n;
        line[used] = '\0';
        end = strchr(line, '\n');
        if (end) {
            *end = '\0';
            if (strncmp(line, prefix, strlen(prefix)) != 0) return 0;
            /* atoi gives 0 when no digits follow the prefix, so a malformed line counts as a
               failed start. */
            server->port = (uint16_t)atoi(line + strlen(prefix));
            return server->port != 0;
        }
    }
    /* Reached when 255 bytes came without a newline. */
    return 0;
}

/* Accepts a server that did not start or only half started, and a second call does nothing, as
   both fields are back at -1. The wait reaps the child and has no time limit, so it relies on
   SIGTERM ending the server. */
static void stop_server(struct server* server) {
    int status = 0;
    if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        waitpid(server->pid, &status, 0);
    }
    if (server->output >= 0) close(server->output);
    server->pid = -1;
    server->output = -1;
}

/* ---- the host's side ---------------------------------------------------------------------- */

struct events {
    int login_replies;
    uint16_t login_code;
    int data_count;
    /* Kept apart from the bytes: a null block copies nothing, so data still holds the previous
       block. */
    int data_null;
    /* Larger than the longest block, 994 bytes. A copy is needed because the library's pointer is
       valid only during the callback. */
    uint8_t data[1024];
    uint16_t length;
    uint16_t code1;
    uint16_t code2;
    /* Set by the test: the next data callback tries to destroy the module. */
    kestrune_module* destroy_inside;
    int32_t destroy_result;
    int debug_texts;
    char last_debug[128];
    int refused_logins;
    int32_t last_reason;
};

static void on_data(void* user, const uint8_t* data, uint16_t length, uint16_t code1, uint16_t code2) {
    struct events* events = (struct events*)user;
    ++events->data_count;
    events->data_null = data == NULL;
    events->length = length;
    events->code1 = code1;
    events->code2 = code2;
    if (data && length <= sizeof events->data) memcpy(events->data, data, length);
    if (events->destroy_inside) {
        /* Tried once: the pointer is cleared afterwards, so the next block is received normally. */
        events->destroy_result = kestrune_module_destroy(events->destroy_inside);
        events->destroy_inside = NULL;
    }
}

static void on_login_reply(void* user, uint16_t code) {
    struct events* events = (struct events*)user;
    ++events->login_replies;
    events->login_code = code;
}

static void on_debug_text(void* user, const char* text) {
    struct events* events = (struct events*)user;
    ++events->debug_texts;
    strncpy(events->last_debug, text, sizeof events->last_debug - 1);
    /* strncpy writes no terminator when the text fills the space it was given. */
    events->last_debug[sizeof events->last_debug - 1] = '\0';
}

static void on_event(void* user, const kestrune_event* event) {
    struct events* events = (struct events*)user;
    if (event->kind != KESTRUNE_EVENT_LOGIN_REFUSED) return;
    ++events->refused_logins;
    events->last_reason = event->reason;
}

/* Dispatches until the counter reaches target; bounded at about three seconds. */
static int pump_until(const int* counter, int target) {
    int round;
    /* The counter is tested before each dispatch, so a target already reached returns at once
       without dispatching. A plain int is enough because the callbacks run on this thread. */
    for (round = 0; round < 300 && *counter < target; ++round) kestrune_dispatch(10);
    return *counter >= target;
}

/* Waits for one more block than before the send and compares it with what was sent. A lost
   datagram fails the check rather than being repaired, since a resend falls due only after 10
   seconds and the wait lasts about three. */
static void send_and_expect_echo(kestrune_module* module, struct events* events, const uint8_t* data,
                                 uint16_t length, uint16_t code1, uint16_t code2) {
    const int before = events->data_count;
    CHECK(kestrune_send_data(module, data, length, code1, code2) == KESTRUNE_OK);
    CHECK(pump_until(&events->data_count, before + 1));
    /* Holds for an empty block too: it arrives with length 0 but a pointer that is not null, which
       tells it from a block cut short. */
    CHECK(!events->data_null);
    CHECK(events->length == length);
    CHECK(events->code1 == code1);
    CHECK(events->code2 == code2);
    /* The length test comes first because data may be NULL for an empty block, and memcmp must not
       be given a null pointer. */
    CHECK(length == 0 || memcmp(events->data, data, length) == 0);
}

/* A refusal: the code returned, the same code from kestrune_last_error, and a reason naming what
 * was wrong. */
#define CHECK_REFUSED(call, code, reason)                                                      \
    do {                                                                                       \
        const int32_t result_ = (call);                                                        \
        CHECK(result_ == (code));                                                              \
        CHECK(kestrune_last_error() == (code));                                                \
        CHECK(strstr(kestrune_last_error_text(), (reason)) != NULL);                           \
    } while (0)

/* Every call made from a thread other than the module's is refused, destroying included. */
struct foreign_calls {
    kestrune_module* module;
    int32_t send, keep_alive, sweep, net_cut, logout, login, destroy;
    int32_t last_error;
};

/* Only stores results; the checks wait for the join. Destroying comes last so that, were it to
   succeed, no call after it would use a dead module. The error is read here because it is kept per
   thread. */
static void* call_from_another_thread(void* argument) {
    struct foreign_calls* calls = (struct foreign_calls*)argument;
    const uint8_t byte = 1;
    calls->send = kestrune_send_data(calls->module, &byte, 1, 0, 0);
    calls->keep_alive = kestrune_send_keep_alive(calls->module);
    calls->sweep = kestrune_check_send_queue(calls->module);
    calls->net_cut = kestrune_net_cut(calls->module);
    calls->logout = kestrune_logout(calls->module);
    calls->login = kestrune_login(calls->module, "127.0.0.1", 9, 1, kKey);
    calls->destroy = kestrune_module_destroy(calls->module);
    calls->last_error = kestrune_last_error();
    return NULL;
}

static void test_calls_from_another_thread(kestrune_module* module) {
    struct foreign_calls calls;
    pthread_t thread;
    memset(&calls, 0, sizeof calls);
    calls.module = module;
    /* Clears this thread's last error, left by the refusals before this test, so that the final
       checks can expect success. It is also one of the two keep-alives in the packet count of
       test_session. */
    CHECK(kestrune_send_keep_alive(module) == KESTRUNE_OK);
    CHECK(pthread_create(&thread, NULL, call_from_another_thread, &calls) == 0);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK(calls.send == KESTRUNE_ERROR_THREAD);
    CHECK(calls.keep_alive == KESTRUNE_ERROR_THREAD);
    CHECK(calls.sweep == KESTRUNE_ERROR_THREAD);
    CHECK(calls.net_cut == KESTRUNE_ERROR_THREAD);
    CHECK(calls.logout == KESTRUNE_ERROR_THREAD);
    CHECK(calls.login == KESTRUNE_ERROR_THREAD);
    CHECK(calls.destroy == KESTRUNE_ERROR_THREAD);
    CHECK(calls.last_error == KESTRUNE_ERROR_THREAD);
    /* The reason is the other thread's: this one's latest call succeeded. */
    CHECK(kestrune_last_error() == KESTRUNE_OK);
    CHECK(strcmp(kestrune_last_error_text(), "") == 0);
}

/* The other arguments are well formed, so the null handle is what each call has to refuse. Runs
   before a module exists. */
static void test_null_handles(void) {
    const uint8_t byte = 1;
    CHECK(kestrune_module_destroy(NULL) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_login(NULL, "127.0.0.1", 9, 0, kKey) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_logout(NULL) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_check_send_queue(NULL) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_send_keep_alive(NULL) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_send_data(NULL, &byte, 1, 0, 0) == KESTRUNE_ERROR_ARGUMENT);
    CHECK_REFUSED(kestrune_net_cut(NULL), KESTRUNE_ERROR_ARGUMENT, "module handle is null");
}

static void test_session(const struct server* server, const struct server* quirky) {
    struct events events;
    kestrune_module* module;
    /* One byte longer than the longest block, so the oversized send still points at real memory. */
    uint8_t block[KESTRUNE_MAX_DATA_BLOCK + 1];
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    size_t i;

    memset(&events, 0, sizeof events);
    /* The values run 3, 10, 17 and so on, modulo 256. As 7 is odd, they repeat only after 256
       bytes, so an echo shifted by a few bytes would not match. */
    for (i = 0; i < sizeof block; ++i) block[i] = (uint8_t)(i * 7 + 3);
    kestrune_set_debug_output(on_debug_text, &events);

    module = kestrune_module_create(on_data, on_login_reply, &events);
    CHECK(module != NULL);
    if (!module) return;
    CHECK(kestrune_last_error() == KESTRUNE_OK);
    CHECK(kestrune_module_create(on_data, on_login_reply, &events) == NULL); /* one per process */
    CHECK(kestrune_last_error() == KESTRUNE_ERROR_BUSY);
    CHECK(strstr(kestrune_last_error_text(), "another module is alive") != NULL);

    CHECK(kestrune_set_event_callback(NULL, on_event, &events) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_set_event_callback(module, on_event, &events) == KESTRUNE_OK);

    /* Refused logins send nothing: no reply can come of them. Each is an event with its reason. */
    CHECK_REFUSED(kestrune_login(module, NULL, server->port, 1, kKey), KESTRUNE_ERROR_ARGUMENT,
                  "host is null");
    CHECK_REFUSED(kestrune_login(module, "127.0.0.1", server->port, 1, NULL), KESTRUNE_ERROR_ARGUMENT,
                  "key is null");
    {
        /* A name, five parts, broadcast, multicast, the unspecified address, the reserved range,
           two texts of 17 and 16 characters where a plain dotted address has at most 15, and an
           empty text. */
        static const char* const not_addresses[] = {
            "localhost", "127.0.0.1.1", "255.255.255.255", "224.0.0.1", "0.0.0.0", "240.1.2.3",
            "0127.000.000.0001", "1234567890123456", ""};
        for (i = 0; i < sizeof not_addresses / sizeof not_addresses[0]; ++i)
            CHECK_REFUSED(kestrune_login(module, not_addresses[i], server->port, 1, kKey),
                          KESTRUNE_ERROR_ARGUMENT, "not the text of a unicast IPv4 address");
    }
    /* One null host, one null key and nine texts make 11. Nothing was dispatched in between, so
       the events come from inside the login calls. */
    CHECK(events.refused_logins == 11);
    CHECK(events.last_reason == KESTRUNE_LOGIN_REFUSED_ADDRESS);
    /* The address refusals overwrote the reason of the earlier null key, so that login is repeated
       to see its own. */
    CHECK(kestrune_login(module, "127.0.0.1", server->port, 1, NULL) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(events.last_reason == KESTRUNE_LOGIN_REFUSED_NO_KEY);

    CHECK(kestrune_login(module, "127.0.0.1", server->port, 7, kKey) == KESTRUNE_OK);
    CHECK(pump_until(&events.login_replies, 1));
    CHECK(events.login_code == 42);
    CHECK(events.debug_texts > 0);
    /* The 7 is the number given to the login above; the prefix is eight characters long. */
    CHECK(strncmp(events.last_debug, "[UDP] 7 ", 8) == 0);

    send_and_expect_echo(module, &events, hello, sizeof hello, 1, 65535);
    send_and_expect_echo(module, &events, NULL, 0, 3, 4);
    send_and_expect_echo(module, &events, block, 1, 5, 6);
    /* The longest block: its 994 bytes and the 6-byte head make a body of 1000 bytes. */
    send_and_expect_echo(module, &events, block, KESTRUNE_MAX_DATA_BLOCK, 7, 8);

    CHECK(kestrune_last_error() == KESTRUNE_OK);
    /* NULL is refused here because the length is 5; with length 0 it was sent above. */
    CHECK_REFUSED(kestrune_send_data(module, NULL, 5, 0, 0), KESTRUNE_ERROR_ARGUMENT,
                  "data pointer is null");
    CHECK_REFUSED(kestrune_send_data(module, block, KESTRUNE_MAX_DATA_BLOCK + 1, 0, 0),
                  KESTRUNE_ERROR_ARGUMENT, "longer than 994 bytes");
    test_calls_from_another_thread(module);

    CHECK(kestrune_send_keep_alive(module) == KESTRUNE_OK);
    CHECK(kestrune_check_send_queue(module) == KESTRUNE_OK);
    CHECK(kestrune_net_cut(module) == 0);

    /* The login, four blocks and two keep-alives; the refused calls count nowhere. */
    {
        kestrune_statistics statistics;
        memset(&statistics, 0, sizeof statistics);
        CHECK(kestrune_get_statistics(module, &statistics) == KESTRUNE_ERROR_ARGUMENT); /* size 0 */
        /* The caller fills in the size before the call; with 0 there the first call was refused. */
        statistics.size = sizeof statistics;
        CHECK(kestrune_get_statistics(NULL, &statistics) == KESTRUNE_ERROR_ARGUMENT);
        CHECK(kestrune_get_statistics(module, NULL) == KESTRUNE_ERROR_ARGUMENT);
        CHECK(kestrune_get_statistics(module, &statistics) == KESTRUNE_OK);
        CHECK(statistics.size == sizeof statistics);
        /* One login, four blocks and two keep-alives, one of them sent in the thread test. Resends
           and acknowledgements have counters of their own and do not disturb the 7. */
        CHECK(statistics.session.packets_sent == 7); /* with the two keep-alives */
        /* The login reply and four echoes at least; a lower bound, as the server may send more. */
        CHECK(statistics.session.packets_delivered >= 5);
        CHECK(statistics.session.acks_sent >= 5);
        CHECK(statistics.process.packets_sent >= statistics.session.packets_sent);
    }

    /* The library still uses the session when the callback returns: destroying is refused. */
    events.destroy_inside = module;
    /* A value no call is expected to return, so a callback that did not try to destroy the module
       is noticed. */
    events.destroy_result = 99;
    send_and_expect_echo(module, &events, hello, 2, 9, 9);
    CHECK(events.destroy_result == KESTRUNE_ERROR_STATE);
    send_and_expect_echo(module, &events, hello, 3, 10, 10); /* and the module still works */

    /* A block cut short by the server arrives as NULL with length 0 and the codes. */
    CHECK(kestrune_logout(module) == KESTRUNE_OK);
    CHECK(kestrune_login(module, "127.0.0.1", quirky->port, 7, kKey) == KESTRUNE_OK);
    /* The second reply in all, as the counter still holds the first. */
    CHECK(pump_until(&events.login_replies, 2));
    /* Borrows i for the count before the send. send_and_expect_echo cannot serve here, since it
       requires a block that is not null. */
    i = (size_t)events.data_count;
    CHECK(kestrune_send_data(module, hello, sizeof hello, 11, 12) == KESTRUNE_OK);
    CHECK(pump_until(&events.data_count, (int)i + 1));
    CHECK(events.data_null);
    CHECK(events.length == 0);
    CHECK(events.code1 == 11 && events.code2 == 12);

    CHECK(kestrune_module_destroy(module) == KESTRUNE_OK);
    /* The debug output is not tied to the module and points at events, which ends with this
       function, so it has to be taken back before the return. */
    kestrune_set_debug_output(NULL, NULL);

    /* With the first one gone, a new module can be made. */
    module = kestrune_module_create(NULL, NULL, NULL);
    /* Callbacks are optional: a module can be made with none. */
    CHECK(module != NULL);
    if (module) CHECK(kestrune_module_destroy(module) == KESTRUNE_OK);
}

/* The shared library this program loaded is the one its headers describe. */
static void test_version(void) {
    char text[16];
    CHECK(kestrune_version() == (uint32_t)KESTRUNE_VERSION_NUMBER);
    CHECK(kestrune_version_string() != NULL);
    if (!kestrune_version_string()) return;
    CHECK(strcmp(kestrune_version_string(), KESTRUNE_VERSION_STRING) == 0);
    /* The number holds major, minor and patch from bit 16, 8 and 0: 0x010203 would read 1.2.3. The
       longest possible text, 65535.255.255, fits in 16 bytes. */
    snprintf(text, sizeof text, "%u.%u.%u", (unsigned)(kestrune_version() >> 16),
             (unsigned)(kestrune_version() >> 8 & 0xff), (unsigned)(kestrune_version() & 0xff));
    CHECK(strcmp(kestrune_version_string(), text) == 0);
}

static void test_parse_host(void) {
    uint8_t address[4] = {0, 0, 0, 0};
    /* With two parts, the last one fills the remaining three bytes, giving 127.0.0.1. */
    CHECK(kestrune_parse_host("127.1", address) == KESTRUNE_OK);
    CHECK(address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1);
    /* A 0x prefix means hexadecimal and a leading 0 octal, so 0x0a is 10 and 010 is 8. */
    CHECK(kestrune_parse_host("0x0a.0.0.010", address) == KESTRUNE_OK);
    CHECK(address[0] == 10 && address[3] == 8);
    /* The output may be null when only the verdict is wanted. */
    CHECK(kestrune_parse_host("10.0.0.1", NULL) == KESTRUNE_OK);
    CHECK(kestrune_parse_host(NULL, address) == KESTRUNE_ERROR_ARGUMENT);
    CHECK_REFUSED(kestrune_parse_host("localhost", address), KESTRUNE_ERROR_ARGUMENT,
                  "not the text of a unicast IPv4 address");
    CHECK(kestrune_parse_host("224.0.0.1", address) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_parse_host("0.0.0.0", address) == KESTRUNE_ERROR_ARGUMENT);
    CHECK(kestrune_parse_host("255.255.255.255", address) == KESTRUNE_ERROR_ARGUMENT);
}

int main(void) {
    struct server server;
    struct server quirky;
    test_version();
    test_null_handles();
    test_parse_host();
    /* If the first server fails to start, the second start is skipped, yet stop_server still reads
       this struct. */
    quirky.pid = -1;
    quirky.output = -1;
    if (!start_server(&server, NULL, NULL) || !start_server(&quirky, "--quirk", "short-block")) {
        fprintf(stderr, "the reference server did not start\n");
        /* A failed start can leave a running child, so both are stopped on this path as well. */
        stop_server(&server);
        stop_server(&quirky);
        return 1;
    }
    test_session(&server, &quirky);
    stop_server(&server);
    stop_server(&quirky);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
