// SPDX-License-Identifier: MIT
// The share-address rules.
//
// Any text: the result is empty or the gateway base, "/", a service code, "/", the identifier and
// a closing "/"; it comes from the last rule whose prefix occurs (among those whose address has
// the pieces it reads), with the identifier that rule's normalisation gives; the integer
// identifiers are in their canonical decimal form and the digit-only ones hold only digits.
// KeepDigits keeps exactly the ASCII digits. An address put together from a label, a service's
// prefix and an identifier gives that service's gateway address with that identifier.
#include <array>
#include <string>

#include "convert/build_constants.h"
#include "convert/share_rules.h"
#include "fuzz_check.h"

namespace {

using zv::Text;
using zvfuzz::AnsiDigits;
using zvfuzz::WellFormed;

enum class Norm { Integer, AsIs, Digits };

struct Rule {
    const char* origin;
    const char* marker;
    const char* separator;
    int32_t pieces;  // the pieces the rule reads: 2, or 2 and 3
    Norm norm;
    const char* code;
};

const std::array<Rule, 7> kRules{{
    {zv::build::kOriginBaiduPan, "/share/link?shareid=", "=", 3, Norm::Integer, "bd"},
    {zv::build::kOriginVdisk, "/down/index/", "/down/index/", 2, Norm::Integer, "v"},
    {zv::build::kOriginSongTaste, "/song/", "/song/", 2, Norm::Integer, "st"},
    {zv::build::kOrigin400GB, "/file/", "/file/", 2, Norm::Integer, "ct"},
    {zv::build::kOriginWeiboVdisk, "/s/", "/s/", 2, Norm::AsIs, "wp"},
    {zv::build::kOriginKuaipan, "/file/", "/file/", 2, Norm::Digits, "kp"},
    {zv::build::kOrigin9ku, "/play/", "/play/", 2, Norm::Digits, "9ku"},
}};

std::string Prefix(const Rule& r) { return std::string(r.origin) + r.marker; }

std::string Normalised(const Text& piece, Norm norm)
{
    switch (norm) {
    case Norm::Integer: return zv::ToText(zv::TextToInt(piece)).Str();
    case Norm::AsIs: return piece.Str();
    case Norm::Digits: return AnsiDigits(piece.View());
    }
    return std::string();
}

// The gateway address by the rules, read one by one: the last rule that applies decides.
std::string Expected(const Text& address)
{
    std::string result;
    for (const Rule& r : kRules) {
        if (zv::TextFind(address, Text(Prefix(r)), 1, false) == -1) continue;
        const zv::TextArray pieces = zv::TextSplit(address, Text(r.separator));
        if (pieces.Count() < r.pieces) continue;
        result = std::string(zv::build::kGatewayBase) + "/" + r.code + "/";
        for (int32_t i = 2; i <= r.pieces; ++i) result += Normalised(pieces.Item(i), r.norm) + "/";
    }
    return result;
}

bool IsCanonicalInt(std::string_view s) { return !s.empty() && zv::ToText(zv::TextToInt(Text(s))).View() == s; }

void CheckForm(const Text& result)
{
    const std::string_view r = result.View();
    if (r.empty()) return;
    const std::string base = std::string(zv::build::kGatewayBase) + "/";
    ZV_CHECK(r.size() > base.size() && r.substr(0, base.size()) == base);
    ZV_CHECK(r.back() == '/');
    const std::string_view rest = r.substr(base.size(), r.size() - base.size() - 1);
    const std::size_t slash = rest.find('/');
    ZV_CHECK(slash != std::string_view::npos);
    const std::string_view code = rest.substr(0, slash);
    const std::string_view id = rest.substr(slash + 1);
    if (code == "bd") {
        const std::size_t mid = id.find('/');
        ZV_CHECK(mid != std::string_view::npos);
        ZV_CHECK(IsCanonicalInt(id.substr(0, mid)) && IsCanonicalInt(id.substr(mid + 1)));
    } else if (code == "v" || code == "st" || code == "ct") {
        ZV_CHECK(IsCanonicalInt(id));
    } else if (code == "kp" || code == "9ku") {
        ZV_CHECK(id.find_first_not_of("0123456789") == std::string_view::npos);
    } else {
        ZV_CHECK_EQ(code, std::string_view("wp"));
    }
}

std::string Pick(FuzzedDataProvider& in, std::size_t maxLen, std::string_view set)
{
    const std::string raw = in.ConsumeRandomLengthString(maxLen);
    std::string out;
    for (const char c : raw) out.push_back(set[static_cast<unsigned char>(c) % set.size()]);
    return out;
}

// A number as an address writes it (sometimes with leading zeros) and as the gateway does.
struct Number {
    std::string written;
    std::string canonical;
};

Number TakeNumber(FuzzedDataProvider& in)
{
    const uint32_t v = in.ConsumeIntegralInRange<uint32_t>(0, 999999999);
    const std::string zeros(in.ConsumeIntegralInRange<std::size_t>(0, 2), '0');
    return {zeros + std::to_string(v), std::to_string(v)};
}

void CheckBuiltAddress(FuzzedDataProvider& in)
{
    // A label before the address, of characters that make no prefix or separator.
    const std::string label = Pick(in, 12, "abcXYZ019 .:_-\xD6\xD0") + " ";
    const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, kRules.size() - 1);
    const Rule& r = kRules[which];
    static constexpr std::array<const char*, 5> kTails{"", "/", ".htm", "?from=x", "#top"};
    const std::string tail = kTails[in.ConsumeIntegralInRange<std::size_t>(0, kTails.size() - 1)];

    std::string rest;
    std::string id;
    switch (which) {
    case 0: {
        const Number share = TakeNumber(in);
        const Number uk = TakeNumber(in);
        rest = share.written + "&uk=" + uk.written + (in.ConsumeBool() ? "&third=x" : "");
        id = share.canonical + "/" + uk.canonical;
        break;
    }
    case 4:
        rest = Pick(in, 16, "aBc_9?=x.-~") + "z" + tail;
        id = rest;
        break;
    case 5:
    case 6: {
        const std::string digits = Pick(in, 30, "0123456789");
        rest = (which == 5 ? "id_" : "") + digits + ".htm";
        id = digits;
        break;
    }
    default: {
        const Number n = TakeNumber(in);
        rest = n.written + tail;
        id = n.canonical;
        break;
    }
    }
    const Text address(label + Prefix(r) + rest);
    const Text result = zv::ConvertShareAddress(address);
    ZV_CHECK_EQ(result.Str(), std::string(zv::build::kGatewayBase) + "/" + r.code + "/" + id + "/");

    // The prefix alone carries no identifier.
    ZV_CHECK(zv::ConvertShareAddress(Text(label + Prefix(r))).Empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const Text address(std::string_view(reinterpret_cast<const char*>(data), size));
    const Text result = zv::ConvertShareAddress(address);
    ZV_CHECK(WellFormed(result));
    CheckForm(result);
    ZV_CHECK_EQ(result.Str(), Expected(address));
    ZV_CHECK_EQ(zv::KeepDigits(address).Str(), AnsiDigits(address.View()));

    FuzzedDataProvider in(data, size);
    CheckBuiltAddress(in);
    return 0;
}
