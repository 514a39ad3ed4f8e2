// pe-checksum IMAGE: writes the checksum of a PE image into its optional header.
//
// Windows loads a driver only when the checksum in its header matches the file. The checksum is
// the one's-complement style sum of the file's 16-bit little-endian words, with the checksum
// field itself counted as zero and the carries folded back in, plus the file's length.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pe-checksum IMAGE\n");
        return 2;
    }
    std::vector<unsigned char> image;
    {
        std::ifstream in(argv[1], std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto read32 = [&](size_t at) {
        return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
               uint32_t(image[at + 3]) << 24;
    };
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') {
        std::fprintf(stderr, "pe-checksum: %s is not a PE image\n", argv[1]);
        return 1;
    }
    size_t header = read32(0x3c);
    // "PE\0\0", the 20-byte file header, then the optional header; CheckSum is at offset 64 in it.
    size_t field = header + 4 + 20 + 64;
    if (field + 4 > image.size() || read32(header) != 0x00004550) {
        std::fprintf(stderr, "pe-checksum: %s is not a PE image\n", argv[1]);
        return 1;
    }
    for (size_t i = 0; i < 4; i++) {
        image[field + i] = 0;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        uint32_t word = image[i] | (i + 1 < image.size() ? uint32_t(image[i + 1]) << 8 : 0);
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    uint32_t checksum = uint32_t(sum) + uint32_t(image.size());
    for (size_t i = 0; i < 4; i++) {
        image[field + i] = (unsigned char)(checksum >> (8 * i));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return out ? 0 : 1;
}
