// SPDX-License-Identifier: MIT
// Link codes: what a link's number is called in its address. A code is the number sent through
// a keyed permutation and written in base 62 with exactly kCodeLength characters, so that codes
// tell nothing about each other and guessing finds nothing: among the 62^8 (about 2 * 10^14)
// codes, a store of a million links answers one guess in 200 million. The key is made once per
// store and kept in it.
//
// Links made before a store had its key kept their codes (the number in base 62, as EncodeCode
// writes it): numbers up to legacyUpTo are still called so.
//
// The permutation is keyed or nothing: when the cipher cannot be used (no context on a thread, a
// key of the wrong size), Code and Number say so instead of computing anything else, so that no
// thread ever makes codes that can be guessed or that read as other numbers on the other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zv::shortlink {

inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kCodeSecretBytes = 16;

// How a code reads: as a link's number, as no link, or not at all (the cipher failed).
enum class CodeReading { Number, NoLink, CipherFailed };

struct CodeKey {
    std::string secret;  // kCodeSecretBytes random bytes
    std::int64_t legacyUpTo = 0;  // links up to this number keep their numbered codes
};

// A new secret from the system's random source; empty when there is none.
std::string MakeCodeSecret();

class CodeBook {
public:
    // A key.secret of another size than kCodeSecretBytes gives a book whose cipher always fails.
    explicit CodeBook(const CodeKey& key);
    ~CodeBook();
    CodeBook(const CodeBook&) = delete;
    CodeBook& operator=(const CodeBook&) = delete;

    // The code of a link number (1 and up); nullopt when the cipher failed on this thread.
    std::optional<std::string> Code(std::int64_t number) const;

    // The link number a code stands for (number set when Number is returned); NoLink when no
    // link can have this code.
    CodeReading Number(std::string_view code, std::int64_t& number) const;

    // The permutation of [0, 62^8) the codes are written from, and its inverse; nullopt when the
    // cipher failed.
    std::optional<std::uint64_t> Permute(std::uint64_t value) const;
    std::optional<std::uint64_t> Unpermute(std::uint64_t value) const;

private:
    // One round of the Feistel network; false when the cipher failed.
    bool Round(unsigned round, std::uint32_t half, std::uint32_t& out) const;
    struct Cipher;
    std::unique_ptr<Cipher> cipher_;
    std::int64_t legacyUpTo_;
};

}  // namespace zv::shortlink
