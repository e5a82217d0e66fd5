#include "server/body_decryptor.h"

#include <cstring>

#include "cipher/des_key_schedule.h"
#include "cipher/payload_cipher.h"
#include "platform/secure_wipe.h"

namespace kestrune::server {

namespace {

std::uint32_t rotateRight1(std::uint32_t x) { return x >> 1 | x << 31; }
std::uint32_t rotateLeft1(std::uint32_t x) { return x << 1 | x >> 31; }

// The server's own copy of the S-P table: the client's is freed with its last module, which may
// go while a server in the same process still decrypts. Made once, read-only after.
struct SpTable {
    SpTable() { buildSpTable(entries); }
    std::uint32_t entries[8][64];
};

const SpTable& spTable() {
    static const SpTable table; // thread-safe initialisation
    return table;
}

// The round function of the library's cipher: E by rotations, then S-boxes and P by table.
std::uint32_t roundFunction(std::uint32_t r, const std::uint8_t key[8]) {
    const std::uint32_t (*sp)[64] = spTable().entries;
    const std::uint32_t t = rotateRight1(r);
    return sp[0][((t >> 26) ^ key[0]) & 63] | sp[1][((t >> 22) ^ key[1]) & 63] |
           sp[2][((t >> 18) ^ key[2]) & 63] | sp[3][((t >> 14) ^ key[3]) & 63] |
           sp[4][((t >> 10) ^ key[4]) & 63] | sp[5][((t >> 6) ^ key[5]) & 63] |
           sp[6][((t >> 2) ^ key[6]) & 63] | sp[7][(rotateLeft1(r) ^ key[7]) & 63];
}

std::uint32_t loadBigEndian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void storeBigEndian(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

bool BodyDecryptor::prepareTables() {
    (void)spTable();
    return true;
}

BodyDecryptor::BodyDecryptor(const std::uint8_t key[8]) { std::memcpy(key_, key, sizeof key_); }

BodyDecryptor::~BodyDecryptor() { kestrune::platform::secureWipe(key_, sizeof key_); }

BodyDecryptor::BodyDecryptor(const BodyDecryptor& other) { std::memcpy(key_, other.key_, sizeof key_); }

BodyDecryptor& BodyDecryptor::operator=(const BodyDecryptor& other) {
    if (this != &other) std::memcpy(key_, other.key_, sizeof key_);
    return *this;
}

namespace {

// The schedule of one call, made straight from the key (the process-wide one is the client's,
// whose key must not change under it, and sessions on other threads make theirs at the same
// time), wiped when the call is done.
class Schedule {
public:
    explicit Schedule(const std::uint8_t key[8]) { des::makeKeySchedule(key, rounds); }
    ~Schedule() { kestrune::platform::secureWipe(rounds, sizeof rounds); }
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    std::uint8_t rounds[16][8];
};

void decryptWith(const Schedule& schedule, std::uint8_t block[8]) {
    // Encryption leaves R16 in bytes 0..3 and L16 in bytes 4..7; each round changed one half
    // with a function of the other, so the same XORs in reverse order undo it.
    std::uint32_t r = loadBigEndian(block);
    std::uint32_t l = loadBigEndian(block + 4);
    for (int i = 15; i >= 0; --i) {
        if (i % 2 == 1) r ^= roundFunction(l, schedule.rounds[i]);
        else l ^= roundFunction(r, schedule.rounds[i]);
    }
    storeBigEndian(block, l);
    storeBigEndian(block + 4, r);
}

} // namespace

void BodyDecryptor::decryptBlock(std::uint8_t block[8]) const { decryptWith(Schedule(key_), block); }

bool BodyDecryptor::sameKey(const std::uint8_t key[8]) const {
    const Schedule mine(key_);
    const Schedule other(key);
    std::uint8_t difference = 0;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 8; ++j)
            difference |= static_cast<std::uint8_t>(mine.rounds[i][j] ^ other.rounds[i][j]);
    return difference == 0;
}

bool BodyDecryptor::decryptBody(std::uint8_t* body, std::size_t n) const {
    if (n % 8 != 0) return false;
    const Schedule schedule(key_);
    for (std::size_t offset = 0; offset < n; offset += 8) decryptWith(schedule, body + offset);
    return true;
}

} // namespace kestrune::server
