// Kestrune's server side for C++ hosts: kestrune/server.h in a class whose virtual methods are
// the three handlers. Header-only over the C functions, so that the library exports no C++ of
// the server and any compiler's program can use it. No exceptions: a failed create leaves
// valid() false, and every call returns the C interface's code (kestrune_last_error_text says
// why). The rules of kestrune/server.h hold: the handlers run on the thread that drives the
// session (dispatch's, or one of run's), and every method may be called from inside them, with
// dispatch, run and the destructor refused there.
#ifndef KESTRUNE_SERVER_HPP
#define KESTRUNE_SERVER_HPP

#include <cstdint>

#include "kestrune/server.h"

namespace kestrune {

class Server {
public:
    using Session = std::uint64_t;
    enum class EndReason : int {
        Logout = KESTRUNE_SERVER_END_LOGOUT,
        Idle = KESTRUNE_SERVER_END_IDLE,
        Replaced = KESTRUNE_SERVER_END_REPLACED,
        GivenUp = KESTRUNE_SERVER_END_GIVEN_UP,
        Ended = KESTRUNE_SERVER_END_ENDED,
    };

    // options: nullptr for every default. The socket is bound here: check valid().
    explicit Server(const char* bind, std::uint16_t port = 0,
                    const kestrune_server_options* options = nullptr) {
        kestrune_server_handlers handlers{};
        handlers.size = sizeof handlers;
        handlers.on_login = &Server::loginThunk;
        handlers.on_data = &Server::dataThunk;
        handlers.on_end = &Server::endThunk;
        server_ = kestrune_server_create_with(bind, port, &handlers, this, options);
    }
    // Not from inside a handler, nor while run serves (the server then stays: stop it first).
    virtual ~Server() { kestrune_server_destroy(server_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool valid() const { return server_ != nullptr; }
    int port() const { return kestrune_server_port(server_); }
    int dispatch(int timeoutMs) { return kestrune_server_dispatch(server_, timeoutMs); }
    int run() { return kestrune_server_run(server_); }
    int stop() { return kestrune_server_stop(server_); }
    int send(Session session, std::uint16_t code1, std::uint16_t code2, const std::uint8_t* data,
             std::uint16_t length) {
        return kestrune_server_send(server_, session, code1, code2, data, length);
    }
    int endSession(Session session) { return kestrune_server_end_session(server_, session); }
    int stats(kestrune_server_stats* out) {
        out->size = sizeof *out;
        return kestrune_server_get_stats(server_, out);
    }
    int sessionInfo(Session session, kestrune_server_session_info* out) {
        out->size = sizeof *out;
        return kestrune_server_get_session_info(server_, session, out);
    }
    int setLog(kestrune_server_log_callback sink, void* user) {
        return kestrune_server_set_log(server_, sink, user);
    }
    kestrune_server* handle() const { return server_; }

protected:
    // A new session: the login reply's code (0..255), or negative to refuse it. Default: 0.
    virtual int onLogin(Session session, std::uint32_t userId, const std::uint8_t key[8]) {
        (void)session, (void)userId, (void)key;
        return 0;
    }
    // A decrypted data block, once per client packet.
    virtual void onData(Session session, std::uint16_t code1, std::uint16_t code2,
                        const std::uint8_t* data, std::uint16_t length) {
        (void)session, (void)code1, (void)code2, (void)data, (void)length;
    }
    virtual void onEnd(Session session, EndReason reason) { (void)session, (void)reason; }

private:
    static int loginThunk(void* user, std::uint64_t session, std::uint32_t userId,
                          const std::uint8_t key[8]) {
        return static_cast<Server*>(user)->onLogin(session, userId, key);
    }
    static void dataThunk(void* user, std::uint64_t session, std::uint16_t code1,
                          std::uint16_t code2, const std::uint8_t* data, std::uint16_t length) {
        static_cast<Server*>(user)->onData(session, code1, code2, data, length);
    }
    static void endThunk(void* user, std::uint64_t session, int reason) {
        static_cast<Server*>(user)->onEnd(session, static_cast<EndReason>(reason));
    }

    kestrune_server* server_ = nullptr;
};

} // namespace kestrune

#endif
