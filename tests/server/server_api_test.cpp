// The server's C interface over real sockets on 127.0.0.1, against the library's own client (its C
// interface) in the same process and thread: logins, data both ways, the handlers' calls back into
// the server, and the refusals.
#include "kestrune/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/kestrune_c.h"

namespace {

// The client logs in with this key, and the server's login handler must receive the same eight
// bytes.
constexpr std::uint8_t kKey[8] = {0x13, 0x37, 0x42, 0x24, 0x55, 0x66, 0x77, 0x08};

struct Ended {
    std::uint64_t session;
    int reason;
};

// What the server's handlers saw, and what they do: each step a test may replace.
struct ServerSide {
    // A negative result refuses the login. Any other result used here accepts it and reaches the
    // client as the code of its login reply, so by default each login is accepted with 0.
    std::function<int(std::uint64_t, std::uint32_t, const std::uint8_t*)> login =
        [](std::uint64_t, std::uint32_t, const std::uint8_t*) { return 0; };
    std::function<void(std::uint64_t, std::uint16_t, std::uint16_t, const std::string&)> data =
        [](std::uint64_t, std::uint16_t, std::uint16_t, const std::string&) {};
    // Filled before the login step decides, so the ids of refused logins are in here too.
    std::vector<std::uint64_t> sessions;
    std::vector<std::string> keys;
    std::vector<std::string> blocks;
    std::vector<Ended> ends;
    kestrune_server* server = nullptr;

    // The C interface takes plain function pointers, so the handlers are static and find their
    // object through user, the pointer given when the server was created. Each one records first
    // and then runs the step the test has set.
    static int onLogin(void* user, uint64_t session, uint32_t userId, const uint8_t key[8]) {
        auto* self = static_cast<ServerSide*>(user);
        self->sessions.push_back(session);
        self->keys.emplace_back(reinterpret_cast<const char*>(key), 8);
        return self->login(session, userId, key);
    }
    static void onData(void* user, uint64_t session, uint16_t code1, uint16_t code2,
                       const uint8_t* data, uint16_t length) {
        auto* self = static_cast<ServerSide*>(user);
        // Copied with its length, so the record outlives the call and a block may contain zero
        // bytes.
        const std::string block(reinterpret_cast<const char*>(data), length);
        self->blocks.push_back(block);
        self->data(session, code1, code2, block);
    }
    static void onEnd(void* user, uint64_t session, int reason) {
        static_cast<ServerSide*>(user)->ends.push_back({session, reason});
    }
};

struct ClientSide {
    std::vector<int> replies;
    std::vector<std::string> blocks;
    std::vector<std::pair<int, int>> codes;
    // The client's callback gets the codes after the block, the server's on_data gets them before
    // it. The same difference holds between kestrune_send_data and kestrune_server_send, so take
    // care when moving arguments from one side to the other.
    static void onData(void* user, const uint8_t* data, uint16_t length, uint16_t code1, uint16_t code2) {
        auto* self = static_cast<ClientSide*>(user);
        self->blocks.emplace_back(reinterpret_cast<const char*>(data), length);
        self->codes.emplace_back(code1, code2);
    }
    static void onLoginReply(void* user, uint16_t code) {
        static_cast<ClientSide*>(user)->replies.push_back(code);
    }
};

// A test sets the steps of side_, then calls start and login, and then drives both ends with pump,
// or lets kestrune_server_run drive the server and dispatches only the client itself.
class ServerApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library reads the size to learn how much of the struct the caller knows, so it must
        // be set before the handlers are used.
        handlers_.size = sizeof handlers_;
        handlers_.on_login = &ServerSide::onLogin;
        handlers_.on_data = &ServerSide::onData;
        handlers_.on_end = &ServerSide::onEnd;
    }
    void TearDown() override {
        // The pointers are checked because start may have failed halfway, and because a test that
        // cleans up by itself leaves them null.
        if (module_) kestrune_module_destroy(module_);
        if (side_.server) kestrune_server_destroy(side_.server);
    }

    void start(const kestrune_server_options* options = nullptr) {
        // Port 0 lets the system pick a free port, which login then asks the server for. The
        // address of side_ goes to the server as the handlers' user pointer, so side_ may be
        // reassigned in place but must not move while the server lives.
        side_.server = kestrune_server_create_with("127.0.0.1", 0, &handlers_, &side_, options);
        ASSERT_NE(side_.server, nullptr) << kestrune_last_error_text();
        ASSERT_GT(kestrune_server_port(side_.server), 0);
        module_ = kestrune_module_create(&ClientSide::onData, &ClientSide::onLoginReply, &client_);
        ASSERT_NE(module_, nullptr) << kestrune_last_error_text();
    }
    void login() {
        // Success only means that the login is under way: the reply arrives in client_.replies
        // during a later kestrune_dispatch.
        ASSERT_EQ(kestrune_login(module_, "127.0.0.1",
                                 static_cast<uint16_t>(kestrune_server_port(side_.server)), 501, kKey),
                  KESTRUNE_OK);
    }
    // The server answers each block with the same block and codes.
    void echoBlocks() {
        // The step reads side_.server when it is called, not when it is set, so it can be
        // installed before start has created the server.
        side_.data = [this](std::uint64_t session, std::uint16_t c1, std::uint16_t c2,
                            const std::string& block) {
            kestrune_server_send(side_.server, session, c1, c2,
                                 reinterpret_cast<const uint8_t*>(block.data()),
                                 static_cast<uint16_t>(block.size()));
        };
    }
    // Both ends on this thread, a few milliseconds a round, until done (a bound, not a wait).
    bool pump(const std::function<bool()>& done, int rounds = 300) {
        // With both dispatches waiting up to 2 ms each, 300 rounds come to about 1.2 s at the
        // longest.
        for (int i = 0; i < rounds; ++i) {
            if (done()) return true;
            EXPECT_GE(kestrune_server_dispatch(side_.server, 2), 0) << kestrune_last_error_text();
            kestrune_dispatch(2);
        }
        // Catches what the last round brought in.
        return done();
    }

    kestrune_server_handlers handlers_{};
    ServerSide side_;
    ClientSide client_;
    kestrune_module* module_ = nullptr;
};

TEST_F(ServerApiTest, AClientLogsInWithTheProgramsCodeAndItsDataIsAnswered) {
    // The code 42 differs from the default 0, so the reply shows that the handler's own result
    // reached the client.
    side_.login = [](std::uint64_t, std::uint32_t userId, const std::uint8_t*) {
        return userId == 501 ? 42 : -1;
    };
    side_.data = [this](std::uint64_t session, std::uint16_t code1, std::uint16_t code2,
                        const std::string& block) {
        std::string answer = block;
        for (char& c : answer)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        EXPECT_EQ(kestrune_server_send(side_.server, session, static_cast<uint16_t>(code1 + 1),
                                       static_cast<uint16_t>(code2 + 1),
                                       reinterpret_cast<const uint8_t*>(answer.data()),
                                       static_cast<uint16_t>(answer.size())),
                  KESTRUNE_OK)
            << kestrune_last_error_text();
    };
    start();
    login();
    ASSERT_TRUE(pump([&] { return !client_.replies.empty(); }));
    EXPECT_EQ(client_.replies[0], 42);
    // The login handler ran once for this login, and the key came through unchanged.
    ASSERT_EQ(side_.keys.size(), 1u);
    EXPECT_EQ(side_.keys[0], std::string(reinterpret_cast<const char*>(kKey), 8));

    const std::string hello = "hello, server";
    ASSERT_EQ(kestrune_send_data(module_, reinterpret_cast<const uint8_t*>(hello.data()),
                                 static_cast<uint16_t>(hello.size()), 7, 8),
              KESTRUNE_OK);
    ASSERT_TRUE(pump([&] { return !client_.blocks.empty(); }));
    EXPECT_EQ(side_.blocks, std::vector<std::string>{hello}) << "decrypted, once";
    EXPECT_EQ(client_.blocks[0], "HELLO, SERVER");
    // Sent with 7 and 8, and the step adds one to each, so the codes also made the way there and
    // back.
    EXPECT_EQ(client_.codes[0], std::make_pair(8, 9));

    kestrune_server_stats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(kestrune_server_get_stats(side_.server, &stats), KESTRUNE_OK);
    EXPECT_EQ(stats.sessions, 1u);
    // Only a lower bound, because acknowledgements and resends vary from run to run.
    EXPECT_GE(stats.datagrams_received, 3u);

    ASSERT_EQ(kestrune_logout(module_), KESTRUNE_OK);
    ASSERT_TRUE(pump([&] { return !side_.ends.empty(); }));
    EXPECT_EQ(side_.ends[0].session, side_.sessions[0]);
    EXPECT_EQ(side_.ends[0].reason, KESTRUNE_SERVER_END_LOGOUT);
}

TEST_F(ServerApiTest, ARefusedLoginKeepsNothingAndSendsNothing) {
    side_.login = [](std::uint64_t, std::uint32_t, const std::uint8_t*) { return -1; };
    start();
    login();
    ASSERT_TRUE(pump([&] { return !side_.sessions.empty(); }));
    // The condition never holds, so this always runs its 20 rounds: time for a reply that should
    // not exist to show up. The result is ignored on purpose.
    pump([] { return false; }, 20);
    EXPECT_TRUE(client_.replies.empty());
    kestrune_server_stats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(kestrune_server_get_stats(side_.server, &stats), KESTRUNE_OK);
    EXPECT_EQ(stats.sessions, 0u);
    EXPECT_EQ(stats.refused_by_program, 1u);
    EXPECT_EQ(stats.datagrams_sent, 0u);
    // The id the handler saw names no session once the login is refused.
    EXPECT_EQ(kestrune_server_send(side_.server, side_.sessions[0], 1, 2, nullptr, 0),
              KESTRUNE_ERROR_NO_SESSION);
}

// Inside on_data: driving or destroying the server is refused with its code, sending and ending
// the session itself are taken; the end comes after the handler, and the data is acknowledged.
TEST_F(ServerApiTest, AHandlerMayCallEveryFunctionAndEndItsOwnSession) {
    std::vector<int> results;
    side_.data = [&](std::uint64_t session, std::uint16_t, std::uint16_t, const std::string&) {
        // Destroy returns nothing, so its refusal is read from kestrune_last_error. The server has
        // to survive the call, as the lines after it go on using it.
        kestrune_server_destroy(side_.server);
        results.push_back(kestrune_last_error());
        results.push_back(kestrune_server_dispatch(side_.server, 0));
        results.push_back(kestrune_server_run(side_.server));
        results.push_back(kestrune_server_send(side_.server, session, 1, 1, nullptr, 0));
        results.push_back(kestrune_server_end_session(side_.server, session));
        // Gives 0 while on_end has not been called: ending the session inside the handler only
        // marks the end, and the report follows later.
        results.push_back(side_.ends.empty() ? 0 : 1); // not yet
        // From here on the session counts as gone, though its on_end is still to come.
        results.push_back(kestrune_server_send(side_.server, session, 1, 1, nullptr, 0));
        results.push_back(kestrune_server_end_session(side_.server, session));
        kestrune_server_stats stats{};
        stats.size = sizeof stats;
        results.push_back(kestrune_server_get_stats(side_.server, &stats));
    };
    start();
    login();
    ASSERT_TRUE(pump([&] { return !client_.replies.empty(); }));
    const uint8_t byte = 1;
    ASSERT_EQ(kestrune_send_data(module_, &byte, 1, 3, 4), KESTRUNE_OK);
    ASSERT_TRUE(pump([&] { return !side_.ends.empty(); }));
    const std::vector<int> expected = {KESTRUNE_ERROR_STATE, KESTRUNE_ERROR_STATE,
                                       KESTRUNE_ERROR_STATE, KESTRUNE_OK, KESTRUNE_OK, 0,
                                       KESTRUNE_ERROR_NO_SESSION, KESTRUNE_ERROR_NO_SESSION,
                                       KESTRUNE_OK};
    // Comparing the whole list also proves that the handler ran once: a second delivery of the
    // block would double the nine results.
    EXPECT_EQ(results, expected);
    EXPECT_EQ(side_.ends[0].reason, KESTRUNE_SERVER_END_ENDED);
    // The block sent before the end went out with the acknowledgement: the client has it.
    ASSERT_TRUE(pump([&] { return !client_.blocks.empty(); }));
    EXPECT_EQ(client_.codes[0], std::make_pair(1, 1));
}

TEST_F(ServerApiTest, ASendFromAnotherThreadIsHandedToTheDrivingOne) {
    start();
    login();
    ASSERT_TRUE(pump([&] { return !client_.replies.empty(); }));
    const std::uint64_t session = side_.sessions.at(0);
    // What the session is, from the driving thread only.
    ASSERT_TRUE(pump([&] {
        kestrune_server_session_info info{};
        info.size = sizeof info;
        // A reply at the client says nothing yet about the server's view, so the rounds go on
        // until the server itself reports the session as confirmed.
        return kestrune_server_get_session_info(side_.server, session, &info) == KESTRUNE_OK && info.confirmed;
    }));
    kestrune_server_session_info info{};
    info.size = sizeof info;
    ASSERT_EQ(kestrune_server_get_session_info(side_.server, session, &info), KESTRUNE_OK);
    EXPECT_EQ(info.size, sizeof info);
    EXPECT_EQ(std::vector<int>(info.address, info.address + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_NE(info.port, 0);
    EXPECT_EQ(info.user_id, 501u);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_GT(info.bytes_received, 0u);
    EXPECT_EQ(kestrune_server_get_session_info(side_.server, session + 1, &info), KESTRUNE_ERROR_NO_SESSION);
    // Session details are given only to the thread that drives the server; elsewhere the call
    // answers with a code of its own instead of reading the session.
    std::thread looking([&] {
        kestrune_server_session_info elsewhere{};
        elsewhere.size = sizeof elsewhere;
        EXPECT_EQ(kestrune_server_get_session_info(side_.server, session, &elsewhere), KESTRUNE_ERROR_THREAD);
    });
    looking.join();
    std::thread other([&] {
        const uint8_t block[3] = {'a', 'b', 'c'};
        // The block lives on this thread's stack and is gone before the next pump, so "abc" can
        // reach the client only if the server took its own copy during the call.
        EXPECT_EQ(kestrune_server_send(side_.server, session, 5, 6, block, 3), KESTRUNE_OK);
    });
    other.join();
    ASSERT_TRUE(pump([&] { return !client_.blocks.empty(); }));
    EXPECT_EQ(client_.blocks[0], "abc");
}

TEST_F(ServerApiTest, ADelayedNetworkLengthensTheClientsRoundTripAndRunWakesForIt) {
    // Served by kestrune_server_run, whose threads must wake when a delayed datagram is due,
    // not sleep until the engine's own next timer (a resend, a second later).
    kestrune_server_options options{};
    options.size = sizeof options;
    options.delay_ms = 60; // each way
    options.seed = 5;
    echoBlocks();
    start(&options);
    // From here the server runs on this thread. The test must not use pump, which would drive the
    // server a second time, and so dispatches the client alone.
    std::thread serving([&] { kestrune_server_run(side_.server); });
    const auto started = std::chrono::steady_clock::now();
    login();
    for (int i = 0; i < 500 && client_.replies.empty(); ++i) kestrune_dispatch(5);
    const auto replied = std::chrono::steady_clock::now();
    const uint8_t byte = 'd';
    // An EXPECT, not an ASSERT: returning early would destroy a thread that is still joinable,
    // which terminates the program. The checks that may return come after the join.
    EXPECT_EQ(kestrune_send_data(module_, &byte, 1, 3, 4), KESTRUNE_OK);
    for (int i = 0; i < 500 && client_.blocks.empty(); ++i) kestrune_dispatch(5);
    // Stop makes kestrune_server_run return, without which the join would wait forever.
    kestrune_server_stop(side_.server);
    serving.join();
    ASSERT_EQ(client_.replies.size(), 1u);
    ASSERT_EQ(client_.blocks.size(), 1u);
    // The delays are counted in whole milliseconds of the server's clock, each of the two up to
    // one early against a clock that reads between its ticks: 118 ms at least.
    EXPECT_GE(replied - started, std::chrono::milliseconds(118)) << "the login went round at once";

    kestrune_statistics statistics{};
    statistics.size = sizeof statistics;
    ASSERT_EQ(kestrune_get_statistics(module_, &statistics), KESTRUNE_OK);
    EXPECT_GE(statistics.rtt_samples, 1u);
    // Each round trip crosses the link twice, 60 + 60 = 120 ms, less the 2 ms of rounding
    // explained above.
    EXPECT_GE(statistics.rtt_min_ms, 118u) << "the round trip does not show both delays";
    // A server that slept until its own resend timer (1000 ms) before letting them go would
    // show here.
    EXPECT_LT(statistics.rtt_min_ms, 900u);
}

TEST_F(ServerApiTest, RunServesOnItsThreadsUntilStopped) {
    // The same round with one thread and with three. Each turn builds its own server and client,
    // so it must also leave the fixture as it found it.
    for (const uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        kestrune_server_options options{};
        options.size = sizeof options;
        options.threads = threads;
        // Set anew in each turn, because the reset at the end of the turn drops the step.
        echoBlocks();
        start(&options);
        // Written by the serving thread and read by this one.
        std::atomic<int> ran{1};
        std::thread serving([&] { ran = kestrune_server_run(side_.server); });
        login();
        for (int i = 0; i < 500 && client_.replies.empty(); ++i) kestrune_dispatch(5);
        ASSERT_EQ(client_.replies.size(), 1u);
        const uint8_t byte = 'x';
        ASSERT_EQ(kestrune_send_data(module_, &byte, 1, 11, 12), KESTRUNE_OK);
        for (int i = 0; i < 500 && client_.blocks.empty(); ++i) kestrune_dispatch(5);
        ASSERT_EQ(client_.blocks.size(), 1u);
        EXPECT_EQ(client_.codes[0], std::make_pair(11, 12));
        // Destroying a running server must be refused and leave it working, since the stop that
        // follows still needs it.
        kestrune_server_destroy(side_.server);
        EXPECT_EQ(kestrune_last_error(), KESTRUNE_ERROR_STATE) << "refused while it runs";
        ASSERT_EQ(kestrune_server_stop(side_.server), KESTRUNE_OK);
        // Destroy is refused while run is active, so run has to return before the server is
        // destroyed below.
        serving.join();
        EXPECT_EQ(ran.load(), KESTRUNE_OK);
        kestrune_module_destroy(module_);
        // Keeps TearDown from destroying the module a second time.
        module_ = nullptr;
        kestrune_server_destroy(side_.server);
        // Also sets the server pointer to null, so TearDown skips it. This has to come after the
        // destroy, which still needs that pointer.
        side_ = ServerSide{};
        client_ = ClientSide{};
    }
}

TEST(ServerApiCreate, RefusesWhatItCannotServe) {
    kestrune_server_handlers handlers{};
    // Only the size is set: a server without any handler can be created.
    handlers.size = sizeof handlers;
    kestrune_server_handlers tooSmall{};
    tooSmall.size = 8;
    // Stays open through the whole test, so that its port is in use for the last of the cases.
    kestrune_server* holder = kestrune_server_create("127.0.0.1", 0, &handlers, nullptr);
    ASSERT_NE(holder, nullptr);
    const auto taken = static_cast<uint16_t>(kestrune_server_port(holder));
    kestrune_server_options badLoss{};
    badLoss.size = sizeof badLoss;
    // Loss is a share from 0 to 1, so 1.5 makes no sense.
    badLoss.loss = 1.5;
    kestrune_server_options longDelay{};
    longDelay.size = sizeof longDelay;
    longDelay.delay_ms = 60'001;
    kestrune_server_options longJitter{};
    longJitter.size = sizeof longJitter;
    // Delay and jitter each get a struct of their own, so that neither refusal can hide a missing
    // check of the other.
    longJitter.jitter_ms = 60'001;
    struct Case {
        const char* bind;
        uint16_t port;
        const kestrune_server_handlers* handlers;
        const kestrune_server_options* options;
        int code;
    };
    // A missing or invalid argument gives ERROR_ARGUMENT; an address or port that cannot be bound
    // gives ERROR_SOCKET. "localhost" is among the latter because the address must be
    // dotted-decimal text, not a name.
    const Case cases[] = {
        {nullptr, 0, &handlers, nullptr, KESTRUNE_ERROR_ARGUMENT},
        {"127.0.0.1", 0, nullptr, nullptr, KESTRUNE_ERROR_ARGUMENT},
        {"127.0.0.1", 0, &tooSmall, nullptr, KESTRUNE_ERROR_ARGUMENT},
        {"127.0.0.1", 0, &handlers, &badLoss, KESTRUNE_ERROR_ARGUMENT},
        {"127.0.0.1", 0, &handlers, &longDelay, KESTRUNE_ERROR_ARGUMENT},
        {"127.0.0.1", 0, &handlers, &longJitter, KESTRUNE_ERROR_ARGUMENT},
        {"224.0.0.1", 0, &handlers, nullptr, KESTRUNE_ERROR_SOCKET},
        {"255.255.255.255", 0, &handlers, nullptr, KESTRUNE_ERROR_SOCKET},
        {"localhost", 0, &handlers, nullptr, KESTRUNE_ERROR_SOCKET},
        {"127.0.0.1", taken, &handlers, nullptr, KESTRUNE_ERROR_SOCKET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind ? c.bind : "(null)");
        EXPECT_EQ(kestrune_server_create_with(c.bind, c.port, c.handlers, nullptr, c.options), nullptr);
        EXPECT_EQ(kestrune_last_error(), c.code);
        EXPECT_STRNE(kestrune_last_error_text(), "");
    }
    // A caller built before delay_ms and jitter_ms: what lies past its size is not read.
    kestrune_server_options older = longDelay;
    older.jitter_ms = 60'001;
    // The size ends just before delay_ms. Both values would be refused if read, as the cases above
    // show, so a server that is created proves they were ignored.
    older.size = offsetof(kestrune_server_options, delay_ms);
    kestrune_server* old = kestrune_server_create_with("127.0.0.1", 0, &handlers, nullptr, &older);
    EXPECT_NE(old, nullptr) << kestrune_last_error_text();
    kestrune_server_destroy(old);
    EXPECT_EQ(kestrune_server_port(nullptr), KESTRUNE_ERROR_ARGUMENT);
    // Session 1 does not exist here, yet the answer is ERROR_ARGUMENT: the block is checked before
    // the session is looked up. With length 0 a null block is valid, and the last send below
    // therefore gets as far as ERROR_NO_SESSION.
    EXPECT_EQ(kestrune_server_send(holder, 1, 0, 0, nullptr, 1), KESTRUNE_ERROR_ARGUMENT);
    EXPECT_EQ(kestrune_server_send(holder, 1, 0, 0, nullptr, KESTRUNE_SERVER_MAX_BLOCK + 1),
              KESTRUNE_ERROR_ARGUMENT);
    EXPECT_EQ(kestrune_server_send(holder, 1, 0, 0, nullptr, 0), KESTRUNE_ERROR_NO_SESSION);
    kestrune_server_destroy(holder);
}

} // namespace
