// SPDX-License-Identifier: MIT
// Writes the preview page of one link with the visits given on the command line, for the test
// that shows it in a browser (shortlink_preview_test.py):
//
//   shortlink_preview_page TODAY [DAY:PEOPLE:BOTS ...] > page.html
//
// TODAY and each DAY are days since 1970-01-01 (UTC).
#include "shortlink/pages.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    using namespace zv::shortlink;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TODAY [DAY:PEOPLE:BOTS ...]\n", argv[0]);
        return 2;
    }
    StoredLink link;
    link.number = 1;
    link.domain = "go.example";
    link.target = "http://x.example/landing";
    Preview preview;
    preview.code = "3fQx9";
    preview.link = &link;
    preview.today = static_cast<UtcDay>(std::strtol(argv[1], nullptr, 10));
    for (int i = 2; i < argc; ++i) {
        long long day = 0, people = 0, bots = 0;
        if (std::sscanf(argv[i], "%lld:%lld:%lld", &day, &people, &bots) != 3) {
            std::fprintf(stderr, "not DAY:PEOPLE:BOTS: %s\n", argv[i]);
            return 2;
        }
        preview.days.push_back({static_cast<UtcDay>(day), people, bots});
        link.visits += people + bots;
        link.bots += bots;
    }
    std::string body = PreviewPage(preview).body;
    std::fwrite(body.data(), 1, body.size(), stdout);
    return 0;
}
