// SPDX-License-Identifier: MIT
#include "shortlink/pages.h"

#include "shortlink/link_text.h"
#include "shortlink/protocol.h"

namespace zv::shortlink {

namespace {

Reply HtmlPage(unsigned status, std::string_view title, std::string_view content)
{
    Reply r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body.reserve(200 + title.size() + content.size());
    r.body += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
    r.body += title;
    r.body += "</title></head>\n<body>\n";
    r.body += content;
    r.body += "</body></html>\n";
    return r;
}

}  // namespace

Reply TextReply(unsigned status, std::string body)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

Reply MethodNotAllowed(std::string_view allow)
{
    Reply r = TextReply(405, "method not allowed\n");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
}

Reply NotFoundPage()
{
    return HtmlPage(404, "Not found", "<h1>Not found</h1>\n<p>There is no short link at this address.</p>\n");
}

Reply LinkPage(std::string_view domain, std::string_view code)
{
    std::string link = "http://" + std::string(domain) + "/" + std::string(code);
    Reply r;
    r.status = 200;
    r.contentType = "application/javascript; charset=utf-8";
    r.body = std::string(kAnswerLeft) + JsonEscape(link) + std::string(kAnswerRight);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Reply GonePage(std::string_view code, LinkState state)
{
    std::string safeCode = HtmlEscape(code);
    return HtmlPage(
        410, "Short link " + safeCode,
        "<h1>Short link " + safeCode + "</h1>\n<p>This link is " + std::string(LinkStateName(state)) + ".</p>\n");
}

Reply TargetRefused(std::string_view why) { return TextReply(403, "forbidden: " + std::string(why) + "\n"); }

Reply TooManyCreations(int retryAfterSeconds)
{
    Reply r = TextReply(429, "too many links made from this address; try again later\n");
    r.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return r;
}

Reply PreviewPage(const Preview& preview)
{
    std::string_view code = preview.code;
    std::string_view target = preview.link->target;
    std::int64_t visits = preview.link->visits;
    // The address as it will be followed: invisible and direction-changing characters, and any
    // target that is not UTF-8, shown percent-encoded as the Location header writes them.
    std::string shown = HtmlEscape(DisplayTarget(target));
    std::string safeCode = HtmlEscape(code);
    std::string content;
    content.reserve(256 + 2 * shown.size());
    content += "<h1>Short link " + safeCode + "</h1>\n<p>Goes to <a href=\"" + HtmlEscape(LocationFor(target)) +
        "\" rel=\"noreferrer nofollow\">" + shown + "</a></p>\n<p>Followed " + std::to_string(visits) +
        (visits == 1 ? " time" : " times") + ".</p>\n";
    return HtmlPage(200, "Short link " + safeCode, content);
}

Reply RedirectReply(std::string location)
{
    Reply r;
    r.status = 302;
    r.contentType = "text/plain; charset=utf-8";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Reply StoreUnreadable() { return TextReply(503, "the link store cannot be read; try again later\n"); }

Reply StoreFailure() { return TextReply(503, "the link could not be stored; try again later\n"); }

Reply CodeFailure() { return TextReply(503, "codes cannot be computed now; try again later\n"); }

}  // namespace zv::shortlink
