/*
 * Checks the bytes of a packet capture: the file header, a record that wraps a payload in IPv4 and
 * UDP headers, and the file PcapWriter puts on disk. The first two tests work on byte vectors in
 * memory and read fields at fixed offsets through le32 and be16. The last one writes a real file
 * in a temporary directory and checks its size and mode while the writer is still open.
 */
#include "common/pcap_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kestrune::tools {
namespace {

// Reads the capture format's own fields, which are little-endian here. The bytes are widened to 32
// unsigned bits first, because a byte of 0x80 or more shifted by 24 would not fit in an int. The
// caller makes sure that at + 3 is inside the vector.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
// Reads IP and UDP fields, which are in network byte order, high byte first.
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

TEST(PcapWriter, FileHeaderIsClassicMicrosecondRawIpv4) {
    const std::vector<std::uint8_t> h = pcapFileHeader();
    ASSERT_EQ(h.size(), 24u);
    // Read as little-endian, so the file begins with the bytes d4 c3 b2 a1.
    EXPECT_EQ(le32(h, 0), 0xa1b2c3d4u);
    EXPECT_EQ(h[4] | h[5] << 8, 2);
    EXPECT_EQ(h[6] | h[7] << 8, 4);
    EXPECT_EQ(le32(h, 16), 65535u);
    EXPECT_EQ(le32(h, 20), 101u);
}

TEST(PcapWriter, RecordCarriesIpv4AndUdpHeadersWithCorrectChecksums) {
    const Ipv4Endpoint from{{127, 0, 0, 1}, 40000};
    const Ipv4Endpoint to{{10, 20, 30, 40}, 7000};
    // Odd and even payload lengths: the checksum pads an odd last byte.
    for (const std::size_t n : {0u, 1u, 20u, 21u, 1024u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> payload(n);
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a shifted or
        // swapped payload shows up.
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
        const timeval when{1700000000, 123456};
        const std::vector<std::uint8_t> r = pcapRecord(when, from, to, 77, payload.data(), n);
        // 16 bytes of record header, then 20 of IPv4 and 8 of UDP, then the payload: 1068 bytes
        // for n = 1024.
        ASSERT_EQ(r.size(), 16 + 28 + n);
        EXPECT_EQ(le32(r, 0), 1700000000u);
        EXPECT_EQ(le32(r, 4), 123456u);
        // The captured and the original length are equal, so nothing was cut off.
        EXPECT_EQ(le32(r, 8), 28 + n);
        EXPECT_EQ(le32(r, 12), 28 + n);
        const std::uint8_t* ip = r.data() + 16;
        // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(be16(r, 16 + 2), 28 + n);
        EXPECT_EQ(be16(r, 16 + 4), 77);
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(internetChecksum(ip, 20), 0) << "a correct header sums to all ones";
        EXPECT_EQ(std::vector<std::uint8_t>(ip + 12, ip + 16), std::vector<std::uint8_t>({127, 0, 0, 1}));
        EXPECT_EQ(std::vector<std::uint8_t>(ip + 16, ip + 20), std::vector<std::uint8_t>({10, 20, 30, 40}));
        EXPECT_EQ(be16(r, 36), 40000);
        EXPECT_EQ(be16(r, 38), 7000);
        EXPECT_EQ(be16(r, 40), 8 + n);
        // The UDP checksum over the pseudo-header, the header and the payload sums to all ones.
        std::vector<std::uint8_t> pseudo(ip + 12, ip + 20);
        // The rest of the pseudo-header: a zero byte, the protocol number 17 and the UDP length,
        // high byte first. For n = 1024 the length is 1032, or 04 08.
        pseudo.push_back(0);
        pseudo.push_back(17);
        pseudo.push_back(static_cast<std::uint8_t>((8 + n) >> 8));
        pseudo.push_back(static_cast<std::uint8_t>(8 + n));
        // The UDP header starts at 36, after 16 bytes of record header and 20 of IPv4.
        pseudo.insert(pseudo.end(), r.begin() + 36, r.end());
        EXPECT_EQ(internetChecksum(pseudo.data(), pseudo.size()), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 44, r.end()), payload);
    }
}

TEST(PcapWriter, FileIsOwnerOnlyAndHoldsEachRecordAtOnce) {
    char dir[] = "/tmp/kestrune-pcap-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/c.pcap";
    { std::ofstream existing(path); existing << "old"; }
    ::chmod(path.c_str(), 0644);

    // The path already holds a file with other content and mode 0644, so open has to empty it and
    // narrow its mode; a mode passed on creation would not touch an existing file.
    PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, &error)) << error;
    const std::uint8_t payload[3] = {1, 2, 3};
    ASSERT_TRUE(writer.write({{1, 2, 3, 4}, 5}, {{6, 7, 8, 9}, 10}, payload, 3));
    // Nothing buffered: the record is in the file while the writer is still open.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 71 bytes in all, which also shows that the old content is gone.
    EXPECT_EQ(bytes.size(), 24u + 16 + 28 + 3);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a client's capture holds the key";

    EXPECT_FALSE(PcapWriter().open(std::string(dir) + "/missing/x.pcap", &error));
    EXPECT_NE(error, "");
    ::unlink(path.c_str());
    ::rmdir(dir);
}

} // namespace
} // namespace kestrune::tools
