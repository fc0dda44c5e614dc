// Link codes: what a link's number is called in its address. A code is the number sent through
// a keyed permutation and written in base 62 with exactly kCodeLength characters, so that codes
// tell nothing about each other and guessing finds nothing: among the 62^8 (about 2 * 10^14)
// codes, a store of a million links answers one guess in 200 million. The key is made once per
// store and kept in it.
//
// Links made before a store had its key kept their codes (the number in base 62, as EncodeCode
// writes it): numbers up to legacyUpTo are still called so.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::shortlink {

inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kCodeSecretBytes = 16;

struct CodeKey {
    std::string secret;  // kCodeSecretBytes random bytes
    std::int64_t legacyUpTo = 0;  // links up to this number keep their numbered codes
};

// A new secret from the system's random source; empty when there is none.
std::string MakeCodeSecret();

class CodeBook {
public:
    // key.secret must hold kCodeSecretBytes bytes.
    explicit CodeBook(const CodeKey& key);
    ~CodeBook();
    CodeBook(const CodeBook&) = delete;
    CodeBook& operator=(const CodeBook&) = delete;

    // The code of a link number (1 and up).
    std::string Code(std::int64_t number) const;

    // The link number a code stands for; nullopt when no link can have this code.
    std::optional<std::int64_t> Number(std::string_view code) const;

    // The permutation of [0, 62^8) the codes are written from, and its inverse.
    std::uint64_t Permute(std::uint64_t value) const;
    std::uint64_t Unpermute(std::uint64_t value) const;

private:
    std::uint32_t Round(unsigned round, std::uint32_t half) const;
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    std::int64_t legacyUpTo_;
};

}  // namespace zv::shortlink
