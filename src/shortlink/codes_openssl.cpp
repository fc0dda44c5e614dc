// SPDX-License-Identifier: MIT
// The code permutation over OpenSSL: a balanced Feistel network on 48 bits whose round function
// is AES-128 under the store's secret, walked in cycles until the value lies below 62^8.

#include "shortlink/codes.h"

#include "shortlink/link_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace zv::shortlink {
namespace {

// Eight rounds of the Feistel network below, each keyed by its round index in the cipher input.
constexpr unsigned kRounds = 8;
constexpr std::uint64_t kHalfBits = 24;
constexpr std::uint64_t kHalfMask = (1ULL << kHalfBits) - 1;
constexpr std::uint64_t kCodeSpace = 218340105584896ULL;  // 62^8
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Inverse of kAlphabet: '0'..'9' give 0..9, 'A'..'Z' give 10..35, 'a'..'z' give 36..61; any other
// byte gives -1, which Number takes as no link.
int DigitOf(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return -1;
}

}  // namespace

// One EVP context per thread that uses the book: a context is not to be shared between threads.
struct CodeBook::Cipher {
    static inline std::atomic<std::uint64_t> books{0};
    const std::uint64_t id = ++books;  // never reused, unlike the book's address
    std::array<unsigned char, kCodeSecretBytes> key{};
    bool keyUsable = false;  // a key of the right size
    std::mutex mutex;
    std::vector<EVP_CIPHER_CTX*> all;  // freed with the book

    // Returns this thread's context for this book, creating and keying one on first use, or
    // nullptr when the key is unusable or OpenSSL fails. The slot holds one book per thread, so
    // switching books makes a new context, and each stays in all until the book goes.
    EVP_CIPHER_CTX* ForThisThread()
    {
        struct Slot {
            std::uint64_t book = 0;
            EVP_CIPHER_CTX* ctx = nullptr;
        };
        thread_local Slot slot;
        if (slot.book == id && slot.ctx) return slot.ctx;
        if (!keyUsable) return nullptr;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (!ctx) return nullptr;
        // AES-128 in ECB mode with no IV: each update encrypts independent 16-byte blocks under
        // the book's key.
        if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            return nullptr;
        }
        // With padding off, a 16-byte update yields exactly one block and nothing is held back for
        // a final call.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        {
            std::lock_guard lock(mutex);
            all.push_back(ctx);
        }
        slot = {id, ctx};
        return ctx;
    }
};

std::string MakeCodeSecret()
{
    std::string secret(kCodeSecretBytes, '\0');
    // An empty string signals failure; the constructor takes a secret only of exactly
    // kCodeSecretBytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) return {};
    return secret;
}

CodeBook::CodeBook(const CodeKey& key) : cipher_(std::make_unique<Cipher>()), legacyUpTo_(key.legacyUpTo)
{
    // A secret of any other size leaves the key uncopied: every Round then fails, so Code returns
    // nullopt and Number reports CipherFailed.
    cipher_->keyUsable = key.secret.size() == cipher_->key.size();
    if (cipher_->keyUsable) std::memcpy(cipher_->key.data(), key.secret.data(), cipher_->key.size());
}

CodeBook::~CodeBook()
{
    // A thread's slot names the book by its id: no later book takes these contexts for its own.
    for (EVP_CIPHER_CTX* ctx : cipher_->all) EVP_CIPHER_CTX_free(ctx);
}

bool CodeBook::Round(unsigned round, std::uint32_t half, std::uint32_t& result) const
{
    // Input block: the round index in byte 0, the 24-bit half big-endian in bytes 1 to 3, zeros
    // after, so distinct (round, half) pairs give distinct blocks.
    std::array<unsigned char, 16> in{};
    std::array<unsigned char, 32> out{};
    in[0] = static_cast<unsigned char>(round);
    in[1] = static_cast<unsigned char>(half >> 16);
    in[2] = static_cast<unsigned char>(half >> 8);
    in[3] = static_cast<unsigned char>(half);
    int length = 0;
    EVP_CIPHER_CTX* ctx = cipher_->ForThisThread();
    if (!ctx || EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size())) != 1 ||
        length < 3) {
        return false;
    }
    // The round value is the first three ciphertext bytes read big-endian, 24 bits in all.
    result = (static_cast<std::uint32_t>(out[0]) << 16 | static_cast<std::uint32_t>(out[1]) << 8 | out[2]) & kHalfMask;
    return true;
}

std::optional<std::uint64_t> CodeBook::Permute(std::uint64_t value) const
{
    // A permutation of [0, 2^48) restricted to [0, 62^8) by walking its cycles: every value
    // below 62^8 reaches another one below it.
    do {
        auto left = static_cast<std::uint32_t>(value >> kHalfBits);
        auto right = static_cast<std::uint32_t>(value & kHalfMask);
        // Each round: the new left is the old right, and the new right is the old left XOR
        // F(round, old right).
        for (unsigned r = 0; r < kRounds; ++r) {
            std::uint32_t mixed = 0;
            if (!Round(r, right, mixed)) return std::nullopt;
            std::uint32_t next = left ^ mixed;
            left = right;
            right = next;
        }
        value = static_cast<std::uint64_t>(left) << kHalfBits | right;
    } while (value >= kCodeSpace);
    return value;
}

std::optional<std::uint64_t> CodeBook::Unpermute(std::uint64_t value) const
{
    do {
        auto left = static_cast<std::uint32_t>(value >> kHalfBits);
        auto right = static_cast<std::uint32_t>(value & kHalfMask);
        // Rounds run backwards: from (L', R') the old right is L' and the old left is R' XOR
        // F(round, L'), undoing one forward round.
        for (unsigned r = kRounds; r-- > 0;) {
            std::uint32_t mixed = 0;
            if (!Round(r, left, mixed)) return std::nullopt;
            std::uint32_t previous = right ^ mixed;
            right = left;
            left = previous;
        }
        value = static_cast<std::uint64_t>(left) << kHalfBits | right;
    } while (value >= kCodeSpace);
    return value;
}

std::optional<std::string> CodeBook::Code(std::int64_t number) const
{
    if (number <= legacyUpTo_) return EncodeCode(static_cast<std::uint64_t>(number));
    // Numbers up to legacyUpTo_ keep EncodeCode's form; larger ones are reduced modulo 62^8 and
    // then permuted.
    auto permuted = Permute(static_cast<std::uint64_t>(number) % kCodeSpace);
    if (!permuted) return std::nullopt;
    std::uint64_t value = *permuted;
    std::string code(kCodeLength, '0');
    // Base 62, most significant digit first, padded with '0' to kCodeLength; e.g. value 63 = 1*62
    // + 1 ends in "11" after the leading '0's.
    for (std::size_t i = kCodeLength; i-- > 0;) {
        code[i] = kAlphabet[value % 62];
        value /= 62;
    }
    return code;
}

CodeReading CodeBook::Number(std::string_view code, std::int64_t& number) const
{
    // A code of any other length is read as a legacy code: zero and numbers above legacyUpTo_ name
    // no link.
    if (code.size() != kCodeLength) {
        auto legacy = DecodeCode(code);
        if (!legacy || *legacy == 0 || *legacy > static_cast<std::uint64_t>(legacyUpTo_)) return CodeReading::NoLink;
        number = static_cast<std::int64_t>(*legacy);
        return CodeReading::Number;
    }
    std::uint64_t value = 0;
    // Reads the code as a base-62 number, first character most significant, the inverse of Code's
    // loop.
    for (char c : code) {
        int digit = DigitOf(c);
        if (digit < 0) return CodeReading::NoLink;
        value = value * 62 + static_cast<std::uint64_t>(digit);
    }
    // Unpermute walks the cycles backwards, so a value from Code returns to the number Code
    // permuted.
    auto unpermuted = Unpermute(value);
    if (!unpermuted) return CodeReading::CipherFailed;
    auto found = static_cast<std::int64_t>(*unpermuted);
    if (found <= legacyUpTo_) return CodeReading::NoLink;  // such links are called by their number
    number = found;
    return CodeReading::Number;
}

}  // namespace zv::shortlink
