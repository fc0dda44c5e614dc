// SPDX-License-Identifier: MIT
// The short-link protocol end to end without a network: the request address the desktop program
// builds is what the service parses, and the answer the service gives is what the program cuts
// its short link out of.

#include "shortlink/protocol.h"
#include "convert/convert_command.h"
#include "convert/shortlink_endpoint.h"
#include "fake_store.h"
#include "shortlink/service.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::shortlink {
namespace {

struct Exchange {
    Reply reply;
    std::string sentTarget;  // as the store was asked to keep it
};

// The program's request for gateway, handed to the service as the HTTP server hands it over:
// the request target, the address without the endpoint.
Exchange Ask(const std::string& gateway)
{
    const Text address = ShortLinkRequestAddress(Text(gateway));
    const std::string endpoint = build::kShortLinkEndpoint;
    std::string whole(address.View());
    EXPECT_EQ(whole.substr(0, endpoint.size()), endpoint);
    testing::FakeStore store;
    Service service(store, build::kShortLinkDomain, {});
    Exchange out;
    std::string rawTarget = whole.substr(endpoint.size());
    Request request{"GET", rawTarget, std::string_view(build::kShortLinkDomain)};
    service.Handle(request, [&](Reply r) { out.reply = std::move(r); });
    if (auto number = store.FindNumber(build::kShortLinkDomain, gateway)) {
        StoredLink link;
        store.Get(number->number, link);
        out.sentTarget = link.target;
    }
    service.Stop();
    return out;
}

TEST(Protocol, TheServiceKeepsExactlyTheGatewayAddressTheProgramSends)
{
    const std::string gateways[] = {
        "http://mp3.zorvane.net/bd/1234/5678/",
        "http://mp3.zorvane.net/st/0/song.php?id=12&x=a=b&url=q/",  // ?, &, = and url= inside
        "http://mp3.zorvane.net/st/0/a&type=b/",  // a type= inside the address, before the program's
        "http://mp3.zorvane.net/9k/0/%E4%B8%AD/",
    };
    for (const std::string& gateway : gateways) {
        SCOPED_TRACE(gateway);
        Exchange e = Ask(gateway);
        ASSERT_EQ(e.reply.status, 200u) << e.reply.body;
        EXPECT_EQ(e.sentTarget, gateway);
        // The program finds the link between its markers, on the domain it asked for.
        Text link = TextBetween(Text(e.reply.body), Text(kAnswerLeft), Text(kAnswerRight));
        std::string expectedStart = std::string("http://") + build::kShortLinkDomain + "/";
        EXPECT_EQ(std::string(link.View()).substr(0, expectedStart.size()), expectedStart) << e.reply.body;
        EXPECT_GT(link.View().size(), expectedStart.size());
    }
}

TEST(Protocol, AnEmptyGatewayAddressIsRefusedWithoutAnAnswerMarker)
{
    // No rule matched: the program still asks, with nothing between url= and &type=.
    Exchange e = Ask("");
    EXPECT_EQ(e.reply.status, 400u);
    EXPECT_TRUE(TextBetween(Text(e.reply.body), Text(kAnswerLeft), Text(kAnswerRight)).View().empty());
    EXPECT_EQ(e.reply.body.find(kAnswerLeft), std::string::npos);
}

}  // namespace
}  // namespace zv::shortlink
