// A small game server on Kestrune's server library: each player who logs in gets the welcome
// code 1 and a score; each block a player sends is a move worth its length in points, answered
// with the score so far (code1 100, code2 the moves made) and the move itself.
//
//   kestrune-game-server [--port N] [--loss P] [--dup P] [--reorder P] [--seed S]
//
// Prints "listening 127.0.0.1:PORT", then one line per login, move and end; SIGINT or SIGTERM
// stops it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kestrune/server.hpp"

namespace {

kestrune::Server* running = nullptr;

void stopOnSignal(int) {
    if (running) running->stop(); // safe in a signal handler
}

class GameServer final : public kestrune::Server {
public:
    using Server::Server;

private:
    struct Player {
        std::uint32_t userId = 0;
        std::uint32_t score = 0;
        std::uint16_t moves = 0;
    };

    int onLogin(Session session, std::uint32_t userId, const std::uint8_t*) override {
        players_[session].userId = userId;
        std::printf("login user %u\n", static_cast<unsigned>(userId));
        return 1; // welcome
    }
    void onData(Session session, std::uint16_t, std::uint16_t, const std::uint8_t* data,
                std::uint16_t length) override {
        Player& player = players_[session];
        player.score += length;
        ++player.moves;
        const std::string answer = "score " + std::to_string(player.score) + " after " +
                                   std::string(reinterpret_cast<const char*>(data), length);
        std::printf("move user %u %u\n", static_cast<unsigned>(player.userId),
                    static_cast<unsigned>(player.moves));
        // A full queue (a player that stopped acknowledging) loses this answer: say so.
        if (send(session, 100, player.moves, reinterpret_cast<const std::uint8_t*>(answer.data()),
                 static_cast<std::uint16_t>(answer.size())) != KESTRUNE_OK)
            std::printf("unanswered user %u: %s\n", static_cast<unsigned>(player.userId),
                        kestrune_last_error_text());
    }
    void onEnd(Session session, EndReason reason) override {
        std::printf("end user %u reason %d\n", static_cast<unsigned>(players_[session].userId),
                    static_cast<int>(reason));
        players_.erase(session);
    }

    std::map<Session, Player> players_;
};

} // namespace

int main(int argc, char** argv) {
    kestrune_server_options options{};
    options.size = sizeof options;
    unsigned long port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::strtod(argv[i + 1], nullptr);
        if (name == "--port") port = std::strtoul(argv[i + 1], nullptr, 10);
        else if (name == "--loss") options.loss = value;
        else if (name == "--dup") options.duplicate = value;
        else if (name == "--reorder") options.reorder = value;
        else if (name == "--seed") options.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else return std::fprintf(stderr, "error: unknown option %s\n", argv[i]), 2;
    }
    if (port > 65535) return std::fprintf(stderr, "error: --port %lu\n", port), 2;
    GameServer server("127.0.0.1", static_cast<std::uint16_t>(port), &options);
    if (!server.valid()) return std::fprintf(stderr, "error: %s\n", kestrune_last_error_text()), 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("listening 127.0.0.1:%d\n", server.port());
    running = &server;
    std::signal(SIGINT, stopOnSignal);
    std::signal(SIGTERM, stopOnSignal);
    const int result = server.run();
    running = nullptr;
    std::printf("stopped\n");
    return result == KESTRUNE_OK ? 0 : 1;
}
