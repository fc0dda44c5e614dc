// zorvane-convert: the Convert command from a terminal. Each share address given on the command
// line, or else each line of standard input, goes through the share-address rules and the
// short-link service as the window's Convert button takes it; one result line each.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "convert/convert_command.h"

namespace {

void PrintUsage()
{
    std::puts(
        "usage: zorvane-convert [ADDRESS...]\n"
        "Converts each share address (or, without arguments, each line of standard input) into\n"
        "its short link with \"?.mp3\", one line each, as the Convert button of Zorvane does.\n"
        "Addresses are bytes in the ANSI code page (GBK); plain ASCII addresses need no care.");
}

// No window: nothing waits between reads, and a notice goes to standard error.
class TerminalHost final : public zv::WebRequestHost {
public:
    void BetweenReads() override {}
    void ShowNotice(const zv::Text& message) override { std::fprintf(stderr, "zorvane-convert: %s\n", message.CStr()); }
};

void ConvertAndPrint(const std::string& address)
{
    TerminalHost host;
    const zv::Text result = zv::ConvertToShortLink(host, zv::Text(address)).result;
    std::fwrite(result.View().data(), 1, result.View().size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        PrintUsage();
        return 0;
    }
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) ConvertAndPrint(argv[i]);
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ConvertAndPrint(line);
    }
    return 0;
}
