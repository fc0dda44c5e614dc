// SPDX-License-Identifier: MIT
// What the main window hands the web request: a notice goes into the notice box, with its
// defaults, and the request goes on once the box is closed.
#include <gtest/gtest.h>

#include <vector>

#include "app/window_request_host.h"
#include "support/notice_closer.h"

namespace zv {
namespace {

TEST(WindowRequestHost, NoticeGoesIntoTheNoticeBoxWithItsDefaults)
{
    // "【网页_访问】命令的第二个【访问方式】参数有误,请返回修改", the one notice of the request.
    const Text message(
        "\xA1\xBE\xCD\xF8\xD2\xB3\x5F\xB7\xC3\xCE\xCA\xA1\xBF\xC3\xFC\xC1\xEE\xB5\xC4\xB5\xDA\xB6\xFE\xB8\xF6"
        "\xA1\xBE\xB7\xC3\xCE\xCA\xB7\xBD\xCA\xBD\xA1\xBF\xB2\xCE\xCA\xFD\xD3\xD0\xCE\xF3\x2C\xC7\xEB\xB7\xB5"
        "\xBB\xD8\xD0\xDE\xB8\xC4");
    WindowRequestHost host;
    test::NoticeCloser closer;
    host.ShowNotice(message);
    const std::vector<test::SeenNotice> seen = closer.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, message);
    EXPECT_EQ(seen[0].title, Text("\xD3\xD1\xC7\xE9\xCC\xE1\xD0\xD1"));  // 友情提醒
    EXPECT_EQ(seen[0].icon, kMbIconInformation);
    EXPECT_EQ(seen[0].buttons, std::vector<int32_t>{kIdOk});
}

}  // namespace
}  // namespace zv
