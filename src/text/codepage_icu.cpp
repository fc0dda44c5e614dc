// SPDX-License-Identifier: MIT
// The code-page services on Linux: ICU's converters for Windows' own code pages 936 and 950
// ("windows-936-2000", "windows-950-2000": their private-use and user-defined areas and their
// best-fit mappings included) and for UTF-8, and OpenCC's character table for the simplification,
// wrapped so that every call gives what the Windows national-language functions give (return
// values, size queries, a too small destination, invalid input, default characters).
//
// Converters stay open for the life of the thread that opened them; each conversion runs once,
// into a destination of the size that bounds its result. GBK and Big5 decode through a table that
// is read from ICU's converter once per process, in the form Windows keeps it.
//
// Where ICU's handling differs from Windows', Windows' is built here: ICU's tables give five
// half-width forms of code page 936 a control character as fallback (Windows has no best fit for
// them), ICU's own callbacks skip default-ignorable characters (Windows writes the default
// character), and ICU reads a lead byte before a byte outside the trail ranges alone (Windows
// takes both bytes as one undecodable pair).
#include "text/codepage.h"

#include <locale.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <opencc/Lexicon.hpp>
#include <opencc/MarisaDict.hpp>
#include <opencc/SerializableDict.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef ZV_OPENCC_DATADIR
#define ZV_OPENCC_DATADIR "/usr/share/opencc"
#endif

namespace zv::nls {

namespace {

// What a Windows code page needs beyond its ICU converter.
struct CodePage {
    const char* icuName;  // null: UTF-8, which ICU's string functions convert
    bool doubleByte;  // bytes 0x81..0xFE lead a two-byte character
    char16_t defaultUnicode;  // what an undecodable byte or pair becomes
    const char* defaultChar;  // what an unencodable character becomes (null: U+FFFD in UTF-8)
};

constexpr CodePage kGbkPage{"windows-936-2000", true, u'?', "?"};
constexpr CodePage kBig5Page{"windows-950-2000", true, u'?', "?"};
constexpr CodePage kUtf8Page{"UTF-8", false, u'\uFFFD', nullptr};

const CodePage* FindCodePage(uint32_t codePage)
{
    switch (codePage) {
    case kAnsiCodePage:
    case kGbk: return &kGbkPage;
    case kBig5: return &kBig5Page;
    case kUtf8: return &kUtf8Page;
    default: return nullptr;
    }
}

bool IsLeadByte(const CodePage& page, unsigned char byte) { return page.doubleByte && byte >= 0x81 && byte <= 0xFE; }

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The converters of one code page: exact, which has only the mappings that go both ways, and
// bestFit, which adds ICU's one-way mappings (Windows' best fits). Both stop at what they cannot
// convert; exact takes a callback for that when it encodes.
struct Converters {
    UConverter* exact = nullptr;
    UConverter* bestFit = nullptr;
};

UConverter* OpenConverter(const char* name, bool fallback)
{
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(name, &err);
    if (U_FAILURE(err)) return nullptr;
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    ucnv_setFallback(cnv, fallback);
    if (U_FAILURE(err)) {
        ucnv_close(cnv);
        return nullptr;
    }
    return cnv;
}

// The converters this thread has opened, each at its first use and closed when the thread ends.
class ThreadConverters {
public:
    ThreadConverters() = default;
    ThreadConverters(const ThreadConverters&) = delete;
    ThreadConverters& operator=(const ThreadConverters&) = delete;
    ~ThreadConverters()
    {
        for (Slot& slot : slots_) {
            if (slot.converters.exact) ucnv_close(slot.converters.exact);
            if (slot.converters.bestFit) ucnv_close(slot.converters.bestFit);
        }
    }
    // Null when ICU lacks the code page.
    const Converters* For(const CodePage& page)
    {
        Slot& slot = slots_[&page == &kGbkPage ? 0 : &page == &kBig5Page ? 1 : 2];
        if (!slot.opened) {
            slot.opened = true;
            slot.converters.exact = OpenConverter(page.icuName, false);
            slot.converters.bestFit = OpenConverter(page.icuName, true);
        }
        return slot.converters.exact && slot.converters.bestFit ? &slot.converters : nullptr;
    }

private:
    struct Slot {
        bool opened = false;
        Converters converters;
    };
    Slot slots_[3];
};

const Converters* ConvertersFor(const CodePage& page)
{
    thread_local ThreadConverters converters;
    return converters.For(page);
}

// The number of bytes of a UTF-8 sequence, malformed at its first byte, that become one U+FFFD:
// the lead byte with the continuation bytes that follow it up to the one that breaks the
// sequence; a second byte that is a continuation byte but out of range for the lead (overlong
// forms, surrogates, beyond U+10FFFF) is taken along with it, as Windows does.
std::size_t MalformedUtf8Length(const unsigned char* p, std::size_t left)
{
    const unsigned char lead = p[0];
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of a well-formed second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n <= need && n < left && IsContinuation(p[n])) {
        ++n;
        if (n == 2 && (p[1] < low || p[1] > high)) break;
    }
    return n;
}

// The number of bytes that the character at p takes in a double-byte code page, as
// MultiByteToWideChar reads them, whether or not they decode: a lead byte takes the next byte
// with it, whatever that byte is, unless it is a zero byte or there is none.
std::size_t DoubleByteLength(const CodePage& page, const unsigned char* p, std::size_t left)
{
    return IsLeadByte(page, p[0]) && left > 1 && p[1] != 0 ? 2 : 1;
}

constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// Exactly the given bytes as one UTF-16 unit of the exact mappings, or 0 where they are not one
// character of the code page.
char16_t DecodeOne(UConverter* exact, const char* bytes, int32_t length)
{
    UChar units[2];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(exact, units, 2, bytes, length, &err);
    return (U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING) && n == 1 ? units[0] : 0;
}

// A table over the two-byte codes lead * 256 + trail of a double-byte code page (lead 0x81..0xFE),
// filled a lead byte's row at a time, by fill(lead, row), at the first look into that row: a text
// pays for the rows its characters use, and a process for the tables it uses, not for all of
// them at its first conversion. Safe to read from several threads.
template <typename Unit>
class LazyRows {
public:
    using Fill = void (*)(unsigned lead, Unit* row);
    explicit LazyRows(Fill fill) : fill_(fill) {}
    LazyRows(const LazyRows&) = delete;
    LazyRows& operator=(const LazyRows&) = delete;

    Unit At(unsigned lead, unsigned trail)
    {
        const unsigned row = lead - kFirstLead;
        if (!ready_[row].load(std::memory_order_acquire)) [[unlikely]]
            FillRow(row);
        return units_[row * 256 + trail];
    }

private:
    static constexpr unsigned kFirstLead = 0x81;
    static constexpr unsigned kLeads = 0xFE - 0x81 + 1;
    [[gnu::noinline, gnu::cold]] void FillRow(unsigned row)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ready_[row].load(std::memory_order_relaxed)) return;
        fill_(kFirstLead + row, units_ + row * 256);
        ready_[row].store(true, std::memory_order_release);
    }

    Fill fill_;
    std::mutex mutex_;
    std::atomic<bool> ready_[kLeads] = {};
    Unit units_[kLeads * 256];
};

// The decoding of a double-byte code page as Windows keeps it, in tables: the unit of every byte
// that is no lead byte, and of every lead byte with every non-zero byte after it ('?' where they
// are no character), read from ICU's converter, the pairs a lead byte's row at a time at the
// first use of that row (LazyRows): looking the pairs up there is a few times faster than ICU's
// conversion of them.
template <const CodePage& kPage>
class DoubleByteDecoding {
public:
    static DoubleByteDecoding& Get()
    {
        static DoubleByteDecoding decoding;
        return decoding;
    }
    bool Available() const { return available_; }
    char16_t Single(unsigned char byte) const { return single_[byte]; }
    char16_t Pair(unsigned char lead, unsigned char trail) { return pairs_.At(lead, trail); }

private:
    DoubleByteDecoding() : pairs_(&FillPairs)
    {
        for (char16_t& unit : single_) unit = kPage.defaultUnicode;
        const Converters* cnv = ConvertersFor(kPage);
        if (cnv == nullptr) return;
        available_ = true;
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (IsLeadByte(kPage, static_cast<unsigned char>(byte))) continue;
            const char bytes[1] = {static_cast<char>(byte)};
            const char16_t unit = DecodeOne(cnv->exact, bytes, 1);
            if (unit != 0 || byte == 0) single_[byte] = unit;
        }
    }
    static void FillPairs(unsigned lead, char16_t* row)
    {
        for (unsigned trail = 0; trail < 256; ++trail) row[trail] = kPage.defaultUnicode;
        const Converters* cnv = ConvertersFor(kPage);
        if (cnv == nullptr) return;
        for (unsigned trail = 1; trail < 256; ++trail) {
            const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            const char16_t unit = DecodeOne(cnv->exact, bytes, 2);
            if (unit != 0) row[trail] = unit;
        }
    }

    char16_t single_[256];
    LazyRows<char16_t> pairs_;
    bool available_ = false;
};

// Decodes a double-byte code page as MultiByteToWideChar does: a lead byte takes the next byte
// with it, unless that is the zero byte or there is none; what is no character becomes '?'.
template <const CodePage& kPage>
std::size_t DecodeDoubleByte(const char* source, std::size_t length, char16_t* out)
{
    DoubleByteDecoding<kPage>& decoding = DoubleByteDecoding<kPage>::Get();
    if (!decoding.Available()) return kFailed;
    const auto* in = reinterpret_cast<const unsigned char*>(source);
    std::size_t n = 0;
    for (std::size_t i = 0; i < length;) {
        const unsigned char byte = in[i];
        if (!IsLeadByte(kPage, byte)) {
            out[n++] = decoding.Single(byte);
            ++i;
        } else if (i + 1 < length && in[i + 1] != 0) {
            out[n++] = decoding.Pair(byte, in[i + 1]);
            i += 2;
        } else {
            out[n++] = kPage.defaultUnicode;
            ++i;
        }
    }
    return n;
}

// Decodes bytes into UTF-16 as MultiByteToWideChar without flags does: undecodable input becomes
// the code page's default Unicode character and the conversion goes on. out has room for length
// units, which bounds the result: no byte gives more than one unit (a four-byte UTF-8 sequence
// gives two). The number of units written, or kFailed when ICU cannot convert at all.
std::size_t Decode(const CodePage& page, const char* source, std::size_t length, char16_t* out)
{
    if (&page == &kGbkPage) return DecodeDoubleByte<kGbkPage>(source, length, out);
    if (&page == &kBig5Page) return DecodeDoubleByte<kBig5Page>(source, length, out);
    if (&page == &kUtf8Page && length <= static_cast<std::size_t>(INT32_MAX)) {
        // Well-formed UTF-8, the common case, through ICU's string function, several times faster
        // than its converter; malformed input goes through the converter below, which replaces
        // it as Windows does. Both decode well-formed UTF-8 alike.
        int32_t written = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8(out, static_cast<int32_t>(length), &written, source, static_cast<int32_t>(length), &err);
        if (U_SUCCESS(err)) return static_cast<std::size_t>(written);
    }
    const Converters* cnv = ConvertersFor(page);
    if (cnv == nullptr) return kFailed;
    UConverter* const exact = cnv->exact;
    const char* in = source;
    const char* const end = source + length;
    UChar* o = out;
    UChar* const oEnd = out + length;
    while (in < end) {
        ucnv_resetToUnicode(exact);
        UErrorCode err = U_ZERO_ERROR;
        ucnv_toUnicode(exact, &o, oEnd, &in, end, nullptr, true, &err);
        if (U_SUCCESS(err)) break;
        if (err != U_INVALID_CHAR_FOUND && err != U_ILLEGAL_CHAR_FOUND && err != U_TRUNCATED_CHAR_FOUND) return kFailed;
        // Stopped just after the bytes it could not decode: the character that Windows sees
        // there starts where those bytes start and may be longer.
        char bad[32];  // ICU keeps at most 32 bytes of a sequence
        int8_t badLength = sizeof bad;
        UErrorCode badErr = U_ZERO_ERROR;
        ucnv_getInvalidChars(exact, bad, &badLength, &badErr);
        if (U_FAILURE(badErr) || badLength < 1 || badLength > in - source) return kFailed;
        const auto* start = reinterpret_cast<const unsigned char*>(in - badLength);
        const auto left = static_cast<std::size_t>(end - in) + static_cast<std::size_t>(badLength);
        const std::size_t skip =
            page.doubleByte ? DoubleByteLength(page, start, left) : MalformedUtf8Length(start, left);
        if (o == oEnd) return kFailed;
        *o++ = page.defaultUnicode;
        in = reinterpret_cast<const char*>(start) + skip;
    }
    return static_cast<std::size_t>(o - out);
}

// What WideCharToMultiByte writes for a unit that the code page cannot hold.
struct Substitute {
    char bytes[2];
    int32_t length;
    UConverter* bestFit;  // the code page's one-way mappings, tried first
};

// A best-fit character for one code point, into bytes (room for 2), or 0 bytes where there is
// none. ICU's tables give a handful of characters (the half-width arrows and the half-width
// white circle) a control character as fallback where Windows has no best fit; a control
// character is no best fit of anything.
int32_t BestFit(UConverter* bestFit, UChar32 codePoint, char* bytes)
{
    if (codePoint < 0 || codePoint > 0xFFFF) return 0;  // a pair gets the default per unit
    const UChar unit = static_cast<UChar>(codePoint);
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(bestFit, bytes, 2, &unit, 1, &err);
    if ((U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) || n <= 0 || n > 2) return 0;
    if (n == 1 && static_cast<unsigned char>(bytes[0]) < 0x20) return 0;
    return n;
}

// Called by ICU for each character that the exact mappings cannot encode: its best fit, else the
// default character once for each of its UTF-16 units (so twice for a surrogate pair).
void SubstituteCallback(const void* context, UConverterFromUnicodeArgs* args, const UChar* /*units*/, int32_t length,
                        UChar32 codePoint, UConverterCallbackReason reason, UErrorCode* err)
{
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    const auto* substitute = static_cast<const Substitute*>(context);
    char bytes[2];
    const int32_t n = reason == UCNV_UNASSIGNED ? BestFit(substitute->bestFit, codePoint, bytes) : 0;
    *err = U_ZERO_ERROR;
    if (n > 0) {
        ucnv_cbFromUWriteBytes(args, bytes, n, 0, err);
        return;
    }
    for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i)
        ucnv_cbFromUWriteBytes(args, substitute->bytes, substitute->length, 0, err);
}

// The most bytes that one UTF-16 unit gives: three in UTF-8 (a pair gives four), two in GBK and
// Big5, whose default characters have at most two bytes too.
std::size_t MostBytesPerUnit(const CodePage& page) { return page.doubleByte ? 2 : 3; }

// Encodes UTF-16 as WideCharToMultiByte without flags does: a character that the code page
// cannot hold becomes its best fit where Windows has one, else the default character, once for
// each unit. out has room for units * MostBytesPerUnit(page) bytes. The number of bytes written,
// or kFailed.
std::size_t Encode(const CodePage& page, const char16_t* source, std::size_t units, const char* defaultChar, char* out)
{
    const std::size_t room = units * MostBytesPerUnit(page);
    if (!page.doubleByte) {
        // UTF-8: an unpaired surrogate becomes U+FFFD.
        if (units > static_cast<std::size_t>(INT32_MAX) || room > static_cast<std::size_t>(INT32_MAX)) return kFailed;
        int32_t written = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strToUTF8WithSub(out, static_cast<int32_t>(room), &written, source, static_cast<int32_t>(units), 0xFFFD,
                           nullptr, &err);
        if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return kFailed;
        return static_cast<std::size_t>(written);
    }
    const Converters* cnv = ConvertersFor(page);
    if (cnv == nullptr) return kFailed;
    Substitute substitute{{}, 1, cnv->bestFit};
    const char* given = defaultChar ? defaultChar : page.defaultChar;
    substitute.bytes[0] = given[0];
    // A double-byte code page takes a two-byte default character whole.
    if (IsLeadByte(page, static_cast<unsigned char>(given[0])) && given[1] != '\0') {
        substitute.bytes[1] = given[1];
        substitute.length = 2;
    }
    UConverter* const exact = cnv->exact;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setFromUCallBack(exact, SubstituteCallback, &substitute, nullptr, nullptr, &err);
    ucnv_resetFromUnicode(exact);
    char* o = out;
    const UChar* in = source;
    ucnv_fromUnicode(exact, &o, out + room, &in, source + units, nullptr, true, &err);
    UErrorCode resetErr = U_ZERO_ERROR;
    ucnv_setFromUCallBack(exact, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &resetErr);
    if (U_FAILURE(err)) return kFailed;
    return static_cast<std::size_t>(o - out);
}

// Hands a converted result over as the Windows functions do: the size when asked for it, else
// the whole result or, when it does not fit, 0 (ERROR_INSUFFICIENT_BUFFER). The result was
// converted into dest itself when dest was large enough for its bound, else into scratch.
template <typename Unit>
int32_t Deliver(std::size_t n, const Unit* scratch, Unit* dest, int32_t destCount)
{
    if (n == kFailed || n > static_cast<std::size_t>(INT32_MAX)) return 0;
    if (destCount == 0) return static_cast<int32_t>(n);
    if (scratch != nullptr) {
        const std::size_t copied = std::min(n, static_cast<std::size_t>(destCount));
        std::memcpy(dest, scratch, copied * sizeof(Unit));
    }
    return n > static_cast<std::size_t>(destCount) ? 0 : static_cast<int32_t>(n);
}

std::size_t WideLength(const char16_t* s)
{
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// A UTF-16 unit as a GBK double-byte character by the exact mappings, or 0 where GBK has no
// two-byte form of it.
uint16_t EncodeOneGbk(UConverter* exact, char16_t unit)
{
    char bytes[4];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(exact, bytes, sizeof bytes, &unit, 1, &err);
    if ((U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) || n != 2) return 0;
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]));
}

// A row of a table over the double-byte codes of GBK, from ICU, by the given mapping of UTF-16
// units: a code maps to the GBK code of its character's image, or to itself where the mapping
// leaves the character alone or sends it outside GBK's double-byte characters; a pair that is no
// character of GBK maps to 0.
template <typename Mapping>
void FillGbkRow(unsigned lead, uint16_t* row, Mapping map)
{
    for (unsigned trail = 0; trail < 256; ++trail) row[trail] = 0;
    const Converters* cnv = ConvertersFor(kGbkPage);
    if (cnv == nullptr) return;
    for (unsigned trail = 0x01; trail <= 0xFF; ++trail) {
        const auto code = static_cast<uint16_t>(lead << 8 | trail);
        const char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        const char16_t unit = DecodeOne(cnv->exact, bytes, 2);
        if (unit == 0) continue;
        row[trail] = code;
        const char16_t mapped = map(unit);
        if (mapped == 0 || mapped == unit) continue;
        const uint16_t target = EncodeOneGbk(cnv->exact, mapped);
        if (target != 0) row[trail] = target;
    }
}

// The image of a two-byte code in such a table, or 0 for a value that is no two-byte code.
uint16_t LookUp(LazyRows<uint16_t>& table, uint16_t code)
{
    const unsigned lead = code >> 8;
    return lead >= 0x81 && lead <= 0xFE ? table.At(lead, code & 0xFF) : 0;
}

// OpenCC's traditional-to-simplified character table, one character to one (the first
// candidate), as UTF-16 units of the Basic Multilingual Plane.
std::vector<char16_t> LoadSimplifiedUnits()
{
    std::vector<char16_t> units(0x10000, 0);
    std::shared_ptr<opencc::MarisaDict> dict;
    auto oneUnit = [](const std::string& utf8) -> char16_t {
        UChar out[2];
        int32_t n = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8(out, 2, &n, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
        return (U_SUCCESS(err) || err == U_STRING_NOT_TERMINATED_WARNING) && n == 1 ? out[0] : 0;
    };
    try {
        if (!opencc::SerializableDict::TryLoadFromFile<opencc::MarisaDict>(ZV_OPENCC_DATADIR "/TSCharacters.ocd2",
                                                                           &dict) ||
            !dict)
            return units;
        const opencc::LexiconPtr lexicon = dict->GetLexicon();
        for (const auto& entry : *lexicon) {
            const char16_t key = oneUnit(entry->Key());
            const char16_t value = oneUnit(entry->GetDefault());
            if (key != 0 && value != 0) units[key] = value;  // else outside the BMP or not one to one
        }
    } catch (...) {
        // No table: every character stays as it is.
    }
    return units;
}

const std::vector<char16_t>& SimplifiedUnits()
{
    static const std::vector<char16_t> units = LoadSimplifiedUnits();
    return units;
}

// GBK codes to the codes of their simplified forms.
LazyRows<uint16_t>& SimplifiedTable()
{
    static LazyRows<uint16_t> table([](unsigned lead, uint16_t* row) {
        const std::vector<char16_t>& units = SimplifiedUnits();
        FillGbkRow(lead, row, [&](char16_t u) { return units[u]; });
    });
    return table;
}

// GBK codes to the codes of their upper-case forms.
LazyRows<uint16_t>& UpperCaseTable()
{
    static LazyRows<uint16_t> table([](unsigned lead, uint16_t* row) {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        FillGbkRow(lead, row, [](char16_t u) {
            if (utf8 == static_cast<locale_t>(nullptr)) return char16_t(0);
            const wint_t upper = towupper_l(u, utf8);
            return upper <= 0xFFFF ? static_cast<char16_t>(upper) : char16_t(0);
        });
    });
    return table;
}

}  // namespace

// The conversions here read a text character by character: slices give what the whole gives.
const bool kSlicedConversions = true;

int32_t MultiByteToWide(uint32_t codePage, const char* source, int32_t sourceBytes, char16_t* dest, int32_t destUnits)
{
    if (source == nullptr || sourceBytes == 0 || destUnits < 0 || (dest == nullptr && destUnits != 0))
        return 0;  // ERROR_INVALID_PARAMETER
    const CodePage* page = FindCodePage(codePage);
    if (page == nullptr) return 0;
    const std::size_t length = sourceBytes < 0 ? std::strlen(source) + 1 : static_cast<std::size_t>(sourceBytes);
    if (static_cast<std::size_t>(destUnits) >= length)
        return Deliver(Decode(*page, source, length, dest), static_cast<const char16_t*>(nullptr), dest, destUnits);
    const auto scratch = std::make_unique_for_overwrite<char16_t[]>(length);
    return Deliver(Decode(*page, source, length, scratch.get()), scratch.get(), dest, destUnits);
}

int32_t WideToMultiByte(uint32_t codePage, const char16_t* source, int32_t sourceUnits, char* dest, int32_t destBytes,
                        const char* defaultChar)
{
    if (source == nullptr || sourceUnits == 0 || destBytes < 0 || (dest == nullptr && destBytes != 0))
        return 0;  // ERROR_INVALID_PARAMETER
    const CodePage* page = FindCodePage(codePage);
    if (page == nullptr) return 0;
    if (page == &kUtf8Page && defaultChar != nullptr) return 0;  // UTF-8 takes no default character
    const std::size_t units = sourceUnits < 0 ? WideLength(source) + 1 : static_cast<std::size_t>(sourceUnits);
    const std::size_t room = units * MostBytesPerUnit(*page);
    if (static_cast<std::size_t>(destBytes) >= room)
        return Deliver(Encode(*page, source, units, defaultChar, dest), static_cast<const char*>(nullptr), dest,
                       destBytes);
    const auto scratch = std::make_unique_for_overwrite<char[]>(room);
    return Deliver(Encode(*page, source, units, defaultChar, scratch.get()), scratch.get(), dest, destBytes);
}

// As Windows maps a multi-byte text: decoded from GBK as MultiByteToWideChar does, each
// character mapped, encoded back. GBK's characters all go back to the codes they came from, so
// this works on the codes directly: a character keeps its length, and a pair that is no
// character of GBK becomes one "?", as does a lead byte with no byte after it.
int32_t MapSimplifiedChinese(const char* source, int32_t sourceBytes, char* dest, int32_t destBytes)
{
    if (source == nullptr || sourceBytes == 0 || destBytes < 0 || (dest == nullptr && destBytes != 0))
        return 0;  // ERROR_INVALID_PARAMETER
    const std::size_t length = sourceBytes < 0 ? std::strlen(source) + 1 : static_cast<std::size_t>(sourceBytes);
    LazyRows<uint16_t>& table = SimplifiedTable();
    // The result is never longer than the source.
    std::unique_ptr<char[]> scratch;
    char* out = dest;
    if (static_cast<std::size_t>(destBytes) < length) {
        scratch = std::make_unique_for_overwrite<char[]>(length);
        out = scratch.get();
    }
    const auto* in = reinterpret_cast<const unsigned char*>(source);
    std::size_t n = 0;
    for (std::size_t i = 0; i < length;) {
        const unsigned char byte = in[i];
        if (!IsLeadByte(kGbkPage, byte)) {
            out[n++] = static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::size_t size = DoubleByteLength(kGbkPage, in + i, length - i);
        const uint16_t mapped = size == 2 ? table.At(byte, in[i + 1]) : 0;
        if (mapped == 0) {
            out[n++] = kGbkPage.defaultChar[0];
        } else {
            out[n++] = static_cast<char>(mapped >> 8);
            out[n++] = static_cast<char>(mapped & 0xFF);
        }
        i += size;
    }
    return Deliver(n, scratch.get(), dest, destBytes);
}

uint16_t UpperCaseDoubleByte(uint16_t character)
{
    const uint16_t upper = LookUp(UpperCaseTable(), character);
    return upper != 0 ? upper : character;
}

}  // namespace zv::nls
