// kestrune-sim: runs the library against the tools' server engine on a simulated network and
// clock, one seed a run.
//
//   kestrune-sim --seeds N [--first S] [--jobs J] [--steps K] [--without LIST] [--stop-at-first]
//       runs seeds S .. S+N-1 (S defaults to 1) in J worker processes (the library serves one
//       module per process, so each worker runs its seeds one after the other), K steps each
//   kestrune-sim --replay SEED [--steps K] [--without LIST] [--trace]
//       runs one seed again; --trace prints every step, datagram and line of the run
//   kestrune-sim --shrink SEED [--steps K] [--without LIST]
//       for a failing seed, finds a shorter run with the same failure: the fewest steps, and as
//       few kinds of trouble as still make it fail
//
// LIST names kinds of trouble to leave out, comma-separated (loss, duplication, reordering,
// long-delay, partition, restart, server-wrap, relogin, logout, burst, late-sweep, early-sweep,
// keepalive, netcut, tick-wrap, spurious-read). The exit status is 1 when any run fails.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/scenario.h"
#include "sim/simulation.h"

namespace {

// Runs simulations in one of three modes: many seeds, one seed again, or a search for a shorter
// failing run. Each run is drawn from the seed, the troubles left out and the number of steps,
// which is why a failure can be handed on as a command line. For many seeds, forked workers write
// one text line per run into a pipe of their own, while the parent polls the pipes, counts, prints
// failures and finally reaps the workers. The exit status is 0 when all went well, 1 for a failed
// run or dead worker, and 2 for bad arguments or a failed system call.
constexpr std::uint64_t kDefaultSteps = 20000;

// The mode is given by `seeds` above 0, `replay` or `shrink`, and parse lets through exactly one
// of them. `seed` belongs to the last two, `first`, `jobs` and `stopAtFirst` to the first.
// `without` is a mask with one bit for each kind of trouble.
struct Options {
    std::uint64_t seeds = 0;
    std::uint64_t first = 1;
    unsigned jobs = 1;
    std::uint64_t steps = kDefaultSteps;
    std::uint32_t without = 0;
    bool replay = false, shrink = false, trace = false, stopAtFirst = false;
    std::uint64_t seed = 0;
};

void usage() {
    std::fprintf(stderr,
                 "usage: kestrune-sim --seeds N [--first S] [--jobs J] [--steps K] [--without LIST] [--stop-at-first]\n"
                 "       kestrune-sim --replay SEED [--steps K] [--without LIST] [--trace]\n"
                 "       kestrune-sim --shrink SEED [--steps K] [--without LIST]\n");
}

// Accepts a whole decimal number and leaves *out alone on failure. Empty text is refused up front,
// since strtoull would turn it into 0 without complaint.
bool number(const char* text, std::uint64_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but doesn't reset it on success, so an old error would
    // otherwise be taken for a new one.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // "12x" fails because `end` stops at the x. The minus sign needs its own test: strtoull would
    // turn "-1" into 18446744073709551615.
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    *out = v;
    return true;
}

// Flags stand alone; every other option takes the argument after it, whatever that looks like, and
// fails if there is none. When an option is repeated, the later value replaces the earlier.
bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::uint64_t n = 0;
        if (a == "--trace" || a == "--stop-at-first") {
            (a == "--trace" ? o->trace : o->stopAtFirst) = true;
            continue;
        }
        if (!value) return false;
        ++i;
        if (a == "--without") {
            if (!sim::parseTroubles(value, &o->without)) return false;
            continue;
        }
        if (!number(value, &n)) return false;
        if (a == "--seeds") o->seeds = n;
        else if (a == "--first") o->first = n;
        else if (a == "--jobs") o->jobs = static_cast<unsigned>(n < 1 ? 1 : n > 256 ? 256 : n);
        else if (a == "--steps") o->steps = n;
        else if (a == "--replay") o->replay = true, o->seed = n;
        else if (a == "--shrink") o->shrink = true, o->seed = n;
        else return false;
    }
    // The three conditions are added up as 0 or 1, so the sum is 1 only when a single mode was
    // asked for. `--seeds 0` counts as no mode, and `--seeds 5 --replay 7` gives 2; both lead to
    // the usage text.
    return (o->seeds > 0) + o->replay + o->shrink == 1 && o->steps > 0;
}

// The steps are always written out, even when they equal the default, because the scenario is
// drawn from them too.
std::string replayCommand(std::uint64_t seed, std::uint64_t steps, std::uint32_t without) {
    std::string c = "kestrune-sim --replay " + std::to_string(seed) + " --steps " + std::to_string(steps);
    if (without) c += " --without " + sim::troubleList(without);
    return c;
}

// Whole seconds are enough here: 1999 ms is shown as 1 s. The step gives the exact place.
std::string failureText(const sim::RunResult& r) {
    return r.violation.kind + " at step " + std::to_string(r.violation.step) + " (" +
           std::to_string(r.violation.atMs / 1000) + " s): " + r.violation.detail;
}

// A new counter has to be added to the format and to the arguments at the same position, as printf
// pairs them by order alone.
void printSummary(const sim::RunResult& r) {
    std::printf("  %" PRIu64 " steps, %.0f s simulated; %" PRIu64 " datagrams from the client, %" PRIu64
                " blocks sent, %" PRIu64 " delivered; %" PRIu64 " acknowledged, %" PRIu64 " resent, %" PRIu64
                " given up; %" PRIu64 " copies refused, %" PRIu64 " of other sessions; %" PRIu64 " logins, %" PRIu64
                " logouts, %" PRIu64 " server restarts, %" PRIu64 " partitions, %" PRIu64 " server wraps; the server gave up %" PRIu64 " packets and echoed %" PRIu64 " blocks again after a restart\n",
                r.steps, static_cast<double>(r.simulatedMs) / 1000.0, r.datagrams, r.blocksSent,
                r.blocksDelivered, r.acknowledged, r.resent, r.givenUp, r.refusedCopies, r.foreign, r.logins,
                r.logouts, r.restarts, r.partitions, r.serverWraps, r.serverGaveUp, r.serverEchoedAfterRestart);
}

int replay(const Options& o) {
    const sim::Scenario scenario = sim::Scenario::draw(o.seed, o.without, o.steps);
    // Left empty unless tracing is asked for; an empty std::function tests as false.
    std::function<void(const std::string&)> trace;
    if (o.trace) trace = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    const sim::RunResult r = sim::runSimulation(scenario, trace);
    if (!o.trace) std::printf("%s\n", scenario.describe().c_str());
    printSummary(r);
    if (r.ok) {
        std::printf("seed %" PRIu64 ": ok\n", o.seed);
        return 0;
    }
    std::printf("seed %" PRIu64 ": FAILED %s\n", o.seed, failureText(r).c_str());
    return 1;
}

// Shortens a failing run greedily. `without`, `steps` and `r` always describe the last run that
// still failed in the same way, so the command printed at the end belongs to the failure shown
// with it.
int shrink(const Options& o) {
    std::uint32_t without = o.without;
    sim::RunResult r = sim::runSimulation(sim::Scenario::draw(o.seed, without, o.steps), {});
    if (r.ok) {
        std::printf("seed %" PRIu64 " does not fail in %" PRIu64 " steps: nothing to shrink\n", o.seed, o.steps);
        return 0;
    }
    const std::string kind = r.violation.kind;
    // Steps are counted from 0, so a failure at step 411 needs a run of 412.
    std::uint64_t steps = r.violation.step + 1;
    std::printf("seed %" PRIu64 " fails: %s\n", o.seed, failureText(r).c_str());
    // Each kind of trouble in turn: left out for good if the same failure still comes, and no
    // later than before.
    for (bool changed = true; changed;) {
        changed = false;
        const std::uint32_t present = sim::Scenario::draw(o.seed, without, steps).troubles;
        for (int bit = 0; sim::troubleName(bit); ++bit) {
            const std::uint32_t flag = 1u << bit;
            // Skips troubles this seed doesn't draw anyway, which saves a run that could change
            // nothing.
            if (!(present & flag) || (without & flag)) continue;
            const sim::RunResult t = sim::runSimulation(sim::Scenario::draw(o.seed, without | flag, steps), {});
            // Only the kind of failure has to agree, not its detail or step. Without this test the
            // search could drift to a different failure.
            if (t.ok || t.violation.kind != kind) continue;
            without |= flag;
            // The trial ran for no more than `steps` steps, so this can shorten the run but not
            // lengthen it.
            steps = t.violation.step + 1;
            r = t;
            changed = true;
            std::printf("  without %s: still %s at step %" PRIu64 "\n", sim::troubleName(bit), kind.c_str(),
                        t.violation.step);
        }
    }
    std::printf("shrunk to %" PRIu64 " steps with troubles %s: %s\n  replay: %s --trace\n", steps,
                sim::troubleList(sim::Scenario::draw(o.seed, without, steps).troubles).c_str(),
                failureText(r).c_str(), replayCommand(o.seed, steps, without).c_str());
    return 1;
}

// One worker: its share of the seeds, one result line each on `out`.
void work(const Options& o, unsigned index, int out) {
    // Workers take turns through the seeds: with 4 jobs and first seed 100, worker 1 runs 101,
    // 105, 109 and so on. No seed is run twice and none is left out.
    for (std::uint64_t k = index; k < o.seeds; k += o.jobs) {
        const std::uint64_t seed = o.first + k;
        const sim::RunResult r = sim::runSimulation(sim::Scenario::draw(seed, o.without, o.steps), {});
        // The parent reads this line back with sscanf as seed, steps and verdict, and prints a
        // failure from the word FAILED on. Both ends have to change together.
        std::string line = std::to_string(seed) + " " + std::to_string(r.steps) + " " +
                           (r.ok ? "ok" : "FAILED " + failureText(r)) + "\n";
        // write may take only part of the line, so the loop goes on from where it stopped; a
        // signal in between is no error.
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(out, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // The non-zero status tells the parent that this worker didn't finish. _exit leaves
            // out the exit handlers and stdio buffers inherited from the parent.
            if (n <= 0) _exit(3);
            done += static_cast<std::size_t>(n);
        }
    }
}

int runSeeds(const Options& o) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> workers;
    std::vector<int> pipes;
    // Whatever is still buffered would be copied into each child by fork and could then be printed
    // more than once.
    std::fflush(stdout);
    // With fewer seeds than jobs, only as many workers are started as there are seeds.
    for (unsigned j = 0; j < o.jobs && j < o.seeds; ++j) {
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        const pid_t pid = ::fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            ::close(fds[0]);
            work(o, j, fds[1]);
            ::close(fds[1]);
            _exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its write end before the next fork, so the worker holds the only
        // one, and its exit shows up as end of file on this pipe.
        workers.push_back(pid);
        pipes.push_back(fds[0]);
    }
    std::uint64_t runs = 0, failures = 0, steps = 0;
    bool stopped = false;
    std::vector<std::string> buffers(pipes.size());
    std::vector<bool> open(pipes.size(), true);
    // Runs until every pipe has reached its end, not until a number of results is in, so a worker
    // that dies early can't keep the parent waiting.
    for (std::size_t openCount = pipes.size(); openCount > 0;) {
        std::vector<pollfd> watched;
        // Closed pipes are left out of the poll, so positions shift: with pipes 0 and 2 open,
        // watched[1] is pipe 2. `which` leads back to the right buffer.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < pipes.size(); ++i)
            if (open[i]) watched.push_back(pollfd{pipes[i], POLLIN, 0}), which.push_back(i);
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        for (std::size_t w = 0; w < watched.size(); ++w) {
            // Any event will do, not just POLLIN: a hang-up is reported as POLLHUP, and the read
            // below then returns 0 and closes the pipe.
            if (!watched[w].revents) continue;
            const std::size_t i = which[w];
            char chunk[4096];
            const ssize_t n = ::read(pipes[i], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open[i] = false;
                --openCount;
                ::close(pipes[i]);
                continue;
            }
            buffers[i].append(chunk, static_cast<std::size_t>(n));
            // A chunk may hold several lines or end in the middle of one. Complete lines are taken
            // off the front and the rest waits for the next read.
            for (std::size_t end; (end = buffers[i].find('\n')) != std::string::npos;) {
                const std::string line = buffers[i].substr(0, end);
                buffers[i].erase(0, end + 1);
                std::uint64_t seed = 0, ran = 0;
                char verdict[16] = {};
                // A line that can't be read isn't counted, so `runs` falls short of the seeds and
                // the summary shows it.
                if (std::sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %15s", &seed, &ran, verdict) != 3) continue;
                ++runs;
                steps += ran;
                if (std::strcmp(verdict, "ok") != 0) {
                    ++failures;
                    std::printf("seed %" PRIu64 ": %s\n  replay: %s --trace\n  shrink: kestrune-sim --shrink %" PRIu64
                                " --steps %" PRIu64 "%s\n",
                                seed, line.c_str() + line.find("FAILED"),
                                replayCommand(seed, o.steps, o.without).c_str(), seed, o.steps,
                                o.without ? (" --without " + sim::troubleList(o.without)).c_str() : "");
                    std::fflush(stdout);
                    // The loop goes on after the signal to drain the pipes, so further failures
                    // may still be printed. The workers haven't been waited for yet, so even the
                    // pid of a finished one still belongs to it.
                    if (o.stopAtFirst) {
                        for (pid_t pid : workers) ::kill(pid, SIGTERM);
                        stopped = true;
                    }
                }
            }
        }
    }
    bool crashed = false;
    for (pid_t pid : workers) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // After a stop at the first failure the workers end by SIGTERM, which must not pass for a
        // crash.
        if (!stopped && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) crashed = true;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%" PRIu64 " seeds from %" PRIu64 " (%" PRIu64 " runs), %" PRIu64 " steps in %.1f s on %u workers: %.0f steps/s; %" PRIu64
                " failed%s\n",
                o.seeds, o.first, runs, steps, seconds, o.jobs, seconds > 0 ? static_cast<double>(steps) / seconds : 0.0,
                failures, stopped ? "; stopped at the first failure" : crashed || runs != o.seeds ? "; a worker died (its seed is the first not reported)" : "");
    // The conditions are joined before ?: chooses. Missing runs count as a failure too, unless the
    // run was stopped on purpose.
    return failures || crashed || (!stopped && runs != o.seeds) ? 1 : 0;
}

} // namespace

// parse has made sure that exactly one mode is set, so what is neither replay nor shrink has seeds
// to run.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        usage();
        return 2;
    }
    if (o.replay) return replay(o);
    if (o.shrink) return shrink(o);
    return runSeeds(o);
}
