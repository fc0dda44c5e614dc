// SPDX-License-Identifier: MIT
// Test data of the benchmarks, made the same way in every run.
#pragma once

#include <cstddef>
#include <random>
#include <string>

// Words of ASCII letters and runs of Chinese characters, separated by commas and spaces. lead and
// trail give the double-byte characters: first lead byte and count, trail bytes.
template <typename Trail>
inline std::string MixedData(std::size_t size, unsigned seed, unsigned leadFirst, unsigned leadCount, Trail trail)
{
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 16);
    while (s.size() < size) {
        if (rng() % 2) {
            const std::size_t chars = 1 + rng() % 6;
            for (std::size_t i = 0; i < chars; ++i) {
                s.push_back(static_cast<char>(leadFirst + rng() % leadCount));
                s.push_back(static_cast<char>(trail(rng)));
            }
        } else {
            const std::size_t word = 2 + rng() % 6;
            for (std::size_t i = 0; i < word; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
        }
        s.push_back(rng() % 4 ? ',' : ' ');
    }
    // Cut at a character boundary: drop a last lead byte.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < size;) {
        const std::size_t n = static_cast<unsigned char>(s[i]) >= 0x80 ? 2 : 1;
        if (i + n > size) break;
        i += n;
        cut = i;
    }
    s.resize(cut);
    return s;
}
