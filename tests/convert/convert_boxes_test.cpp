// SPDX-License-Identifier: MIT
// The Convert command between the window's edit boxes and the short-link service, both played by
// the test: the boxes by a fake EditBoxes, the service by a fetch that records each request
// address and answers with the body the case gives. No window, no network.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "convert/build_constants.h"
#include "convert/convert_command.h"
#include "convert/shortlink_endpoint.h"

namespace zv {
namespace {

class FakeBoxes final : public EditBoxes {
public:
    explicit FakeBoxes(std::map<std::string, std::string> contents) : contents_(std::move(contents)) {}

    Text ReadEditBox(std::string_view name) override
    {
        reads.emplace_back(name);
        const auto box = contents_.find(std::string(name));
        if (box == contents_.end()) {
            ADD_FAILURE() << "read of a box the window does not have: " << name;
            return Text();
        }
        return Text(box->second);
    }
    void SetEditBox(std::string_view name, const Text& value) override
    {
        writes.emplace_back(std::string(name), value.Str());
        contents_[std::string(name)] = value.Str();
    }

    std::vector<std::string> reads;
    std::vector<std::pair<std::string, std::string>> writes;

private:
    std::map<std::string, std::string> contents_;
};

// What the command must ask the short-link service for the gateway address.
std::string RequestFor(const std::string& gateway)
{
    return std::string(build::kShortLinkEndpoint) + "/app/urlzip/box/json.php?url=" + gateway +
        "&type=" + build::kShortLinkDomain;
}

TEST(ConvertCommand, ReadsBox1AsksTheServiceOnceAndWritesBox2)
{
    const std::string baidu = std::string(build::kOriginBaiduPan) + "/share/link?shareid=123456&n=7890";
    const std::string weibo = std::string(build::kOriginWeiboVdisk) + "/s/a b&c=d";
    const std::string gateway = build::kGatewayBase;
    struct Case {
        const char* what;
        std::string box1;
        std::string request;  // the one request address the service gets
        std::string answer;  // the body the service answers with
        std::string box2;  // what 编辑框2 holds afterwards
    } const cases[] = {
        // An empty box and an address no rule knows still ask the service, with nothing after "url=".
        {"empty box", "", RequestFor(""), R"(({"url":"http://s.example/e1"}))", "http://s.example/e1?.mp3"},
        {"unrecognised address", "http://example.com/share/123", RequestFor(""), R"(cb({"url":"http://s.example/u"}))",
         "http://s.example/u?.mp3"},
        {"recognised address", baidu, RequestFor(gateway + "/bd/123456/7890/"), R"(({"url":"http://s.example/b"}))",
         "http://s.example/b?.mp3"},
        // The gateway address goes into the query as it stands, "&" and all.
        {"identifier with & and a space", weibo, RequestFor(gateway + "/wp/a b&c=d/"),
         R"(({"url":"http:\/\/s.example\/w"}))", R"(http:\/\/s.example\/w?.mp3)"},
        // Answers the command cannot cut a short link out of leave just the suffix.
        {"answer without markers", baidu, RequestFor(gateway + "/bd/123456/7890/"), "<html>502 Bad Gateway</html>",
         "?.mp3"},
        {"answer without the right marker", baidu, RequestFor(gateway + "/bd/123456/7890/"),
         R"(({"url":"http://s.example/cut)", "?.mp3"},
        {"failed request", "", RequestFor(""), "", "?.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoxes boxes({{"编辑框1", c.box1}, {"编辑框2", "the previous result"}});
        std::vector<std::string> requests;
        ConvertCommand(boxes, [&](Text& address) {
            requests.push_back(address.Str());
            return Text(c.answer);
        });
        EXPECT_EQ(requests, std::vector<std::string>{c.request});
        EXPECT_EQ(boxes.reads, std::vector<std::string>{"编辑框1"});
        const std::vector<std::pair<std::string, std::string>> written = {{"编辑框2", c.box2}};
        EXPECT_EQ(boxes.writes, written);
    }
}

}  // namespace
}  // namespace zv
