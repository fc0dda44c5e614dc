// SPDX-License-Identifier: MIT
#include "convert/share_rules.h"

#include <array>

#include "convert/build_constants.h"
#include "regex/regexp.h"

namespace zv {
namespace {

enum class IdNormalisation { ThroughInteger, AsIs, DigitsOnly };

struct ShareRule {
    const char* shareOrigin;
    const char* pathMarker;
    const char* separator;  // null: the path marker itself
    int32_t firstPiece;  // 1-based pieces of the split address that carry the identifier
    int32_t lastPiece;
    IdNormalisation normalisation;
    const char* gatewayCode;
};

// Tried in this order; the last rule whose prefix occurs decides.
constexpr std::array<ShareRule, 7> kRules{{
    {build::kOriginBaiduPan, "/share/link?shareid=", "=", 2, 3, IdNormalisation::ThroughInteger, "bd"},
    {build::kOriginVdisk, "/down/index/", nullptr, 2, 2, IdNormalisation::ThroughInteger, "v"},
    {build::kOriginSongTaste, "/song/", nullptr, 2, 2, IdNormalisation::ThroughInteger, "st"},
    {build::kOrigin400GB, "/file/", nullptr, 2, 2, IdNormalisation::ThroughInteger, "ct"},
    {build::kOriginWeiboVdisk, "/s/", nullptr, 2, 2, IdNormalisation::AsIs, "wp"},
    {build::kOriginKuaipan, "/file/", nullptr, 2, 2, IdNormalisation::DigitsOnly, "kp"},
    {build::kOrigin9ku, "/play/", nullptr, 2, 2, IdNormalisation::DigitsOnly, "9ku"},
}};

Text Normalise(const Text& piece, IdNormalisation how)
{
    switch (how) {
    case IdNormalisation::ThroughInteger: return ToText(TextToInt(piece));
    case IdNormalisation::AsIs: return piece;
    case IdNormalisation::DigitsOnly: return KeepDigits(piece);
    }
    return Text();
}

}  // namespace

Text ConvertShareAddress(const Text& address)
{
    Text result;
    for (const ShareRule& rule : kRules) {
        const Text prefix = TextConcat(Text(rule.shareOrigin), rule.pathMarker);
        if (TextFind(address, prefix, 1, false) == -1) continue;

        const Text separator(rule.separator ? rule.separator : rule.pathMarker);
        const TextArray pieces = TextSplit(address, separator);
        // An address that ends at its path marker (or a Baidu Pan address without its second
        // number) carries no identifier: the rule gives nothing and the result stays as it was.
        if (pieces.Count() < rule.lastPiece) continue;

        TextBuilder gateway{Text(build::kGatewayBase)};
        gateway.Append("/");
        gateway.Append(rule.gatewayCode);
        gateway.Append("/");
        for (int32_t i = rule.firstPiece; i <= rule.lastPiece; ++i) {
            gateway.Append(Normalise(pieces.Item(i), rule.normalisation));
            gateway.Append("/");
        }
        result = gateway.Take();
    }
    return result;
}

Text KeepDigits(const Text& piece)
{
    RegExpObject digits;
    digits.Create("[0-9]", piece);
    TextBuilder kept;
    const int32_t n = digits.MatchCount();
    for (int32_t i = 1; i <= n; ++i) kept.Append(digits.MatchText(i));
    return kept.Take();
}

}  // namespace zv
