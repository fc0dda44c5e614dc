// SPDX-License-Identifier: MIT
#include "convert/share_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "convert/build_constants.h"

namespace zv {
namespace {

using namespace zv::build;

struct Case {
    std::string address;
    std::string gateway;  // empty: no gateway address
};

std::string Gw(const std::string& rest) { return std::string(kGatewayBase) + rest; }

TEST(ConvertShareAddress, RulesTable)
{
    const std::string bd = kOriginBaiduPan;
    const Case cases[] = {
        // Baidu Pan: share id and the following parameter's value, both through an integer.
        {bd + "/share/link?shareid=123456&n=7890", Gw("/bd/123456/7890/")},
        {bd + "/share/link?shareid=1&n=2&x=3", Gw("/bd/1/2/")},
        {bd + "/share/link?shareid=00123&uk=0042", Gw("/bd/123/42/")},
        {bd + "/share/link?n=2&shareid=1", ""},
        // A label with "=" before the address shifts the pieces.
        {"a=b " + bd + "/share/link?shareid=5&n=6", Gw("/bd/0/5/")},
        // 32-bit wrap of the integer.
        {bd + "/share/link?shareid=2147483648&n=4294967297", Gw("/bd/-2147483648/1/")},
        // Vdisk, SongTaste, 400GB: piece 2 through an integer.
        {std::string(kOriginVdisk) + "/down/index/12345678", Gw("/v/12345678/")},
        {std::string(kOriginSongTaste) + "/song/3170487/", Gw("/st/3170487/")},
        {std::string(kOrigin400GB) + "/file/998877", Gw("/ct/998877/")},
        {std::string(kOriginVdisk) + "/down/index/2147483648", Gw("/v/-2147483648/")},
        {std::string(kOriginVdisk) + "/down/index/abc", Gw("/v/0/")},
        // Weibo Vdisk: the piece as it stands.
        {std::string(kOriginWeiboVdisk) + "/s/aBc_9?from=x", Gw("/wp/aBc_9?from=x/")},
        {std::string(kOriginWeiboVdisk) + "/s/a b&c=d", Gw("/wp/a b&c=d/")},
        // Kuaipan, 9ku: the digits only, any number of them.
        {std::string(kOriginKuaipan) + "/file/id_12345678901234567.htm", Gw("/kp/12345678901234567/")},
        {std::string(kOrigin9ku) + "/play/123456.htm", Gw("/9ku/123456/")},
        {std::string(kOrigin9ku) + "/play/\xA3\xB1\xA3\xB2x7.htm", Gw("/9ku/7/")},
        {std::string(kOrigin9ku) + "/play/abc.htm", Gw("/9ku//")},
        // An empty piece 2 still gives an address.
        {std::string(kOriginVdisk) + "/down/index//down/index/5", Gw("/v/0/")},
        {std::string(kOriginWeiboVdisk) + "/s//s/x", Gw("/wp//")},
        {std::string(kOriginKuaipan) + "/file//file/9", Gw("/kp//")},
        // The last matching rule decides: a Vdisk address followed by a 9ku address.
        {std::string(kOriginVdisk) + "/down/index/11 " + kOrigin9ku + "/play/22.htm", Gw("/9ku/22/")},
        // Nothing recognised.
        {"", ""},
        {"hello world", ""},
        {"https://" + std::string(kOriginVdisk).substr(7) + "/down/index/1", ""},
        {std::string(kOriginVdisk) + "/Down/index/1", ""},
        {std::string(kOriginVdisk) + "/down/index", ""},
        // A prefix with no identifier after it: the rule is skipped, never read past its pieces.
        {std::string(kOriginVdisk) + "/down/index/", ""},
        {bd + "/share/link?shareid=", ""},
        {bd + "/share/link?shareid=7", ""},
        // A skipped rule keeps what an earlier rule built.
        {std::string(kOriginVdisk) + "/down/index/3 " + kOrigin9ku + "/play/", Gw("/v/3/")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ConvertShareAddress(Text(c.address)).Str(), c.gateway);
    }
}

TEST(ConvertShareAddress, PrefixMatchesOnlyAtCharacterStarts)
{
    // "\xB0" + "http..." : the first byte of the origin is the trail byte of a double-byte
    // character, so the prefix does not begin there.
    const std::string origin = kOriginVdisk;
    const std::string address = "\xB0" + origin + "/down/index/7";
    // The lead byte 0xB0 swallows the "h" of "http": no rule sees the prefix.
    EXPECT_TRUE(ConvertShareAddress(Text(address)).Empty());
    EXPECT_EQ(ConvertShareAddress(Text("\xB0\xA1" + origin + "/down/index/7")).Str(), Gw("/v/7/"));
}

TEST(KeepDigits, KeepsAsciiDigitsInOrder)
{
    const Case cases[] = {
        {"id_12345678901234567.htm", "12345678901234567"},
        {"", ""},
        {"no digits", ""},
        {"\xA3\xB1\xA3\xB2", ""},  // full-width digits are not ASCII digits
        {"a1\xB0\xA1"
         "2b3",
         "123"},
        {"\n4\r\n5\n", "45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(KeepDigits(Text(c.address)).Str(), c.gateway);
    }
}

TEST(KeepDigits, LongPieceComesThroughWhole)
{
    std::string piece;
    std::string digits;
    for (int i = 0; i < 5000; ++i) {
        piece += "x";
        piece += static_cast<char>('0' + i % 10);
        digits += static_cast<char>('0' + i % 10);
    }
    EXPECT_EQ(KeepDigits(Text(piece)).Str(), digits);
}

}  // namespace
}  // namespace zv
