// Runs a fuzz target without libFuzzer, so that every compiler's build exercises it as an
// ordinary test: each file named on the command line (a directory stands for its files, in name
// order) goes through the target once; then, with --mutations=N, N seeded variations of each
// (byte flips, insertions, deletions, splices with another file). A failure aborts inside the
// target; --verbose names every input before it runs, and the same --seed replays the same run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxInput = 4096;

struct Input {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

bool readFile(const fs::path& path, std::vector<Input>* inputs) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    Input input{path.string(), std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                                         std::istreambuf_iterator<char>())};
    inputs->push_back(std::move(input));
    return true;
}

bool collect(const char* argument, std::vector<Input>* inputs) {
    const fs::path path(argument);
    std::error_code error;
    if (!fs::is_directory(path, error)) return readFile(path, inputs);
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        if (!readFile(file, inputs)) return false;
    return true;
}

std::vector<std::uint8_t> mutate(const std::vector<Input>& inputs, std::size_t which,
                                 std::mt19937& rng) {
    std::vector<std::uint8_t> bytes = inputs[which].bytes;
    auto below = [&rng](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x14, 0x20, 0x3f};
    const std::size_t edits = 1 + below(4);
    for (std::size_t e = 0; e < edits; ++e) {
        switch (below(6)) {
        case 0:
            if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<std::uint8_t>(1u << below(8));
            break;
        case 1:
            if (!bytes.empty()) bytes[below(bytes.size())] = kInteresting[below(sizeof kInteresting)];
            break;
        case 2:
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size() + 1)),
                         static_cast<std::uint8_t>(below(256)));
            break;
        case 3:
            if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size())));
            break;
        case 4: { // a 16-bit field set to a boundary value
            if (bytes.size() < 2) break;
            static const std::uint16_t kWords[] = {0, 1, 19, 20, 994, 998, 1024, 1025, 0x3fff, 0xffff};
            const std::size_t at = below(bytes.size() - 1);
            const std::uint16_t w = kWords[below(sizeof kWords / sizeof kWords[0])];
            bytes[at] = static_cast<std::uint8_t>(w >> 8);
            bytes[at + 1] = static_cast<std::uint8_t>(w);
            break;
        }
        default: { // the tail of another input spliced in
            const std::vector<std::uint8_t>& other = inputs[below(inputs.size())].bytes;
            const std::size_t cut = below(bytes.size() + 1);
            const std::size_t from = below(other.size() + 1);
            bytes.resize(cut);
            bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        }
    }
    if (bytes.size() > kMaxInput) bytes.resize(kMaxInput);
    return bytes;
}

void run(const std::vector<std::uint8_t>& bytes) {
    // A copy of exactly the input's size, so that AddressSanitizer sees any read past its end.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    unsigned long mutations = 0;
    unsigned long seed = 1;
    bool verbose = false;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--mutations=", 0) == 0) {
            mutations = std::strtoul(argument.c_str() + 12, nullptr, 10);
        } else if (argument.rfind("--seed=", 0) == 0) {
            seed = std::strtoul(argument.c_str() + 7, nullptr, 10);
        } else if (argument == "--verbose") {
            verbose = true;
        } else if (!collect(argv[i], &inputs)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs: name corpus files or directories\n");
        return 2;
    }
    for (const Input& input : inputs) {
        if (verbose) std::fprintf(stderr, "input %s\n", input.name.c_str());
        run(input.bytes);
    }
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    for (std::size_t which = 0; which < inputs.size(); ++which) {
        for (unsigned long m = 0; m < mutations; ++m) {
            const std::vector<std::uint8_t> bytes = mutate(inputs, which, rng);
            if (verbose) std::fprintf(stderr, "input %s, mutation %lu\n", inputs[which].name.c_str(), m);
            run(bytes);
        }
    }
    std::printf("replayed %zu inputs and %lu mutations of each (seed %lu): no failure\n",
                inputs.size(), mutations, seed);
    return 0;
}
