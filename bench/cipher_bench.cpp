// The payload cipher against OpenSSL's DES on the same work: one block, bodies from one block to
// 1000 bytes (the largest that fits a datagram) in 8-byte blocks, and setting a key. The
// BM_EncryptBody_Path rows force each way of encrypting, to show where each one pays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#ifndef OPENSSL_API_COMPAT
// Both macros have to be defined before the OpenSSL header is read: they keep the low-level DES_
// functions, which newer releases mark as deprecated, declared and free of warnings.
#define OPENSSL_API_COMPAT 10101
#endif
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/des.h>

#include "cipher/cipher_paths.h"
#include "cipher/payload_cipher.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals, measured here

namespace {

// Shared by both libraries, so that the rows compare the same key and the same cipher work.
const std::uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

// Ties the cipher's set-up and release to a scope. The cipher functions take no handle, so their
// state lies outside this object: keep one instance alive at a time, since the destructor of one
// calls freeCipher() for all.
class KestruneCipher {
public:
    KestruneCipher() {
        initCipher(0);
        setCipherKey(kKey);
    }
    ~KestruneCipher() { freeCipher(); }
    KestruneCipher(const KestruneCipher&) = delete;
    KestruneCipher& operator=(const KestruneCipher&) = delete;
};

// Encrypts in place, so each iteration's input is the previous iteration's output. That chain
// makes the row show the time of one block after another, not of independent blocks overlapping in
// the processor.
void BM_EncryptBlock_Kestrune(benchmark::State& state) {
    KestruneCipher cipher;
    std::uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (auto _ : state) {
        encryptBlock(block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_EncryptBlock_Kestrune);

void BM_EncryptBlock_OpenSSL(benchmark::State& state) {
    DES_cblock key;
    std::memcpy(key, kKey, 8);
    DES_key_schedule schedule;
    // Expands the key without checking its parity or looking for weak keys. It runs before the
    // loop, so only encryption is timed.
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock block = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (auto _ : state) {
        DES_ecb_encrypt(&block, &block, &schedule, DES_ENCRYPT);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_EncryptBlock_OpenSSL);

// encryptBody over the same body again and again (ciphertext of ciphertext: the same work).
void encryptBodies(benchmark::State& state, std::size_t bodyLength) {
    // Built after any forceCipherPath() call of the caller and before the timed loop, so set-up
    // and key expansion stay out of the figures.
    KestruneCipher cipher;
    OutPacket packet(command::kData, 1);
    for (std::size_t i = 0; i < sizeof packet.buffer; ++i) {
        // A fixed pattern that wraps at 256: i = 37 gives 259, stored as 3. Every run therefore
        // starts from the same bytes.
        packet.buffer[i] = static_cast<std::uint8_t>(i * 7);
    }
    packet.bodyStart = kHeaderSize;
    for (auto _ : state) {
        // The body runs from bodyStart to cursor. Setting the cursor again in each iteration gives
        // every call the same length, even if the call before moved it.
        packet.cursor = kHeaderSize + bodyLength;
        benchmark::DoNotOptimize(encryptBody(packet));
        // Makes the compiler treat the bytes written to the packet as read, so the stores cannot
        // be dropped as dead.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodyLength));
}

void BM_EncryptBody_Kestrune(benchmark::State& state) {
    encryptBodies(state, static_cast<std::size_t>(state.range(0)));
}
// 8 bytes: one block; 112: the body of a 100-byte data block, 14 blocks; 1000: the largest.
BENCHMARK(BM_EncryptBody_Kestrune)->Arg(8)->Arg(112)->Arg(192)->Arg(256)->Arg(512)->Arg(1000);

void BM_EncryptBody_OpenSSL(benchmark::State& state) {
    DES_cblock key;
    std::memcpy(key, kKey, 8);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    const auto bodyLength = static_cast<std::size_t>(state.range(0));
    std::uint8_t body[kMaxDatagram];
    for (std::size_t i = 0; i < sizeof body; ++i) {
        body[i] = static_cast<std::uint8_t>(i * 7);
    }
    for (auto _ : state) {
        // Whole blocks only: 112 bytes give 14 calls, with p from 0 to 104, and 1000 bytes give
        // 125. A tail shorter than 8 bytes would be left as it is.
        for (std::size_t p = 0; p + 8 <= bodyLength; p += 8) {
            auto* block = reinterpret_cast<DES_cblock*>(body + p);
            DES_ecb_encrypt(block, block, &schedule, DES_ENCRYPT);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptBody_OpenSSL)->Arg(112)->Arg(1000);

// One body through a forced path: range(0) is the CipherPath, range(1) the body length.
void BM_EncryptBody_Path(benchmark::State& state) {
    const auto path = static_cast<CipherPath>(state.range(0));
    if (!forceCipherPath(path)) {
        state.SkipWithError("not available on this processor");
        return;
    }
    encryptBodies(state, static_cast<std::size_t>(state.range(1)));
    forceCipherPath(CipherPath::automatic);
}
BENCHMARK(BM_EncryptBody_Path)
    ->ArgNames({"path", "bytes"})
    ->ArgsProduct({{static_cast<std::int64_t>(CipherPath::table),
                    static_cast<std::int64_t>(CipherPath::byteTable),
                    static_cast<std::int64_t>(CipherPath::bitslicedWords),
                    static_cast<std::int64_t>(CipherPath::bitslicedSse2),
                    static_cast<std::int64_t>(CipherPath::byteTableAsm)},
                   {8, 64, 112, 192, 256, 320, 384, 512, 1000}});

void BM_SetKey_Kestrune(benchmark::State& state) {
    KestruneCipher cipher;
    for (auto _ : state) {
        // The constructor has already set this key once, untimed; the loop measures setting it
        // again on a cipher that is ready.
        setCipherKey(kKey);
        benchmark::ClobberMemory();
    }
    // Counts the 8 key bytes per iteration, so the rate is keys per second times 8, not a rate of
    // encrypted data.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_SetKey_Kestrune);

void BM_SetKey_OpenSSL(benchmark::State& state) {
    DES_cblock key;
    std::memcpy(key, kKey, 8);
    DES_key_schedule schedule;
    for (auto _ : state) {
        DES_set_key_unchecked(&key, &schedule);
        benchmark::DoNotOptimize(schedule);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_SetKey_OpenSSL);

} // namespace
