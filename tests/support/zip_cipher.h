// Test helper: the traditional ZIP stream cipher (three 32-bit keys, a CRC-32
// step and a linear congruential step per byte, a keystream byte taken from
// the third key), written from the published description of the ZIP format
// for tests to cross-check the program's own cipher. It has no encryption
// header: the keystream starts with the first byte after the keys are set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::test {

// One step of the reflected CRC-32 (polynomial 0xEDB88320) over one byte,
// with the running value neither inverted nor finalised, as the key schedule
// uses it.
std::uint32_t zip_crc_step(std::uint32_t crc, std::uint8_t byte);

class zip_cipher {
  public:
    // Keys initialised and then updated with every byte of `password`.
    explicit zip_cipher(std::string_view password = {});

    void update(std::uint8_t plain);
    // The keystream byte for the current keys.
    std::uint8_t keystream() const;
    // In place; both update the keys with the plain bytes.
    void encrypt(char* p, std::size_t n);
    void decrypt(char* p, std::size_t n);
    std::string encrypt(std::string_view plain);
    std::string decrypt(std::string_view cipher);

    std::uint32_t key0() const { return k0_; }
    std::uint32_t key1() const { return k1_; }
    std::uint32_t key2() const { return k2_; }

  private:
    std::uint32_t k0_, k1_, k2_;
};

}  // namespace zorvik::test
