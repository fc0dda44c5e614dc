// SPDX-License-Identifier: MIT
// zorvane-convert: the Convert command from a terminal. Each share address given on the command
// line, or else each line of standard input, goes through the share-address rules and the
// short-link service as the window's Convert button takes it: one result line each on standard
// output, exactly what the window would show. The exit status says whether every address gave a
// short link; for each that gave none, standard error says why in one line.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert_command.h"
#include "convert/settings.h"
#include "convert/shortlink_service.h"

namespace {

constexpr int kAllConverted = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsageError = 2;

void PrintUsage()
{
    std::printf(
        "usage: zorvane-convert [--endpoint URL] [--domain NAME] [ADDRESS...]\n"
        "       zorvane-convert --help | --version\n"
        "\n"
        "Converts each share address (or, without arguments, each line of standard input) into its\n"
        "short link with \"?.mp3\", as the Convert button of Zorvane does: one line each on standard\n"
        "output, \"?.mp3\" alone for an address that gave no short link. Addresses are bytes in the\n"
        "ANSI code page (GBK); plain ASCII addresses need no care. \"--\" ends the options.\n"
        "\n"
        "The short-link service asked is %s (domain %s). The built-in one is %s\n"
        "(domain %s); the section [shortlink] of zorvane.ini, with the keys endpoint and domain, names\n"
        "another (in $XDG_CONFIG_HOME/zorvane/, else in zorvane/ of each of $XDG_CONFIG_DIRS; on\n"
        "Windows beside the program, else in %%APPDATA%%\\Zorvane\\), and for one run:\n"
        "  --endpoint URL   the service's http:// or https:// origin, without a path\n"
        "  --domain NAME    the domain of its links (a host name, with an optional :port)\n"
        "\n"
        "Exit status: 0 when every address gave a short link; 1 when any gave none (standard error\n"
        "names each such address and why: not recognised, no answer from the short-link service,\n"
        "or an answer without a short link); 2 for a usage error.\n",
        zv::CurrentShortLinkService().endpoint.c_str(), zv::CurrentShortLinkService().domain.c_str(),
        zv::BuiltInShortLinkService().endpoint.c_str(), zv::BuiltInShortLinkService().domain.c_str());
}

void PrintVersion()
{
    std::printf("zorvane-convert %s\nshort-link service: %s (domain %s)\n", ZV_VERSION,
                zv::CurrentShortLinkService().endpoint.c_str(), zv::CurrentShortLinkService().domain.c_str());
}

// No window: nothing waits between reads, and a notice goes to standard error.
class TerminalHost final : public zv::WebRequestHost {
public:
    void BetweenReads() override {}
    void ShowNotice(const zv::Text& message) override { std::fprintf(stderr, "zorvane-convert: %s\n", message.CStr()); }
};

// The address as it goes into a message of one line: control bytes show as "?".
std::string Printable(std::string_view address)
{
    std::string out(address);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

// Converts one address and prints its line; false when it gave no short link, which standard
// error then explains.
bool ConvertAndPrint(zv::WebRequestHost& host, std::string_view address)
{
    const zv::ShortLinkConversion c = zv::ConvertToShortLink(host, zv::Text(address));
    std::fwrite(c.result.View().data(), 1, c.result.View().size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);

    const std::string endpoint = zv::CurrentShortLinkService().endpoint;
    std::string reason;
    if (c.gateway.Empty()) {
        reason = "not recognised as a share address of a known service";
    } else if (c.answer.Empty()) {
        reason = "no answer from the short-link service at " + endpoint;
    } else if (c.shortLink.Empty()) {
        reason = "the short-link service at " + endpoint + " answered without a short link";
    } else {
        return true;
    }
    std::fprintf(stderr, "zorvane-convert: %s: %s\n", Printable(address).c_str(), reason.c_str());
    return false;
}

// The exit status once everything is written: output that could not be written (a full disk, a
// closed pipe) is a failure too.
int Finish(int status)
{
    if (std::ferror(stdout) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zorvane-convert: the results could not be written to standard output\n");
        return kSomeFailed;
    }
    return status;
}

// Usage error: the message, the hint, and the status 2.
int UsageError(const std::string& message)
{
    std::fprintf(stderr, "zorvane-convert: %s\nTry 'zorvane-convert --help'.\n", message.c_str());
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> addresses;
    std::optional<std::string_view> endpoint;
    std::optional<std::string_view> domain;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg.front() != '-') {
            addresses.push_back(arg);
            continue;
        }
        // --endpoint URL, --endpoint=URL; --domain likewise.
        const std::string_view name = arg.substr(0, arg.find('='));
        if (name == "--endpoint" || name == "--domain") {
            std::optional<std::string_view> value;
            if (name.size() < arg.size()) {
                value = arg.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                value = std::string_view(argv[++i]);
            } else {
                return UsageError("option '" + std::string(name) + "' needs a value");
            }
            (name == "--endpoint" ? endpoint : domain) = value;
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else {
            return UsageError("unknown option '" + Printable(arg) + "'");
        }
    }
    if (endpoint && !zv::IsServiceOrigin(*endpoint)) {
        return UsageError("--endpoint '" + Printable(*endpoint) +
                          "' is not an http:// or https:// origin without a path");
    }
    if (domain && !zv::IsServiceDomain(*domain)) {
        return UsageError("--domain '" + Printable(*domain) + "' is not a host name (with an optional :port)");
    }

    // The short-link service: the built-in one, what zorvane.ini names, what the options name.
    zv::ServiceChoice choice = zv::ChooseShortLinkService(zv::BuiltInShortLinkService(), zv::ReadShortLinkSettings());
    if (endpoint) choice.service.endpoint = *endpoint;
    if (domain) choice.service.domain = *domain;
    for (const std::string& problem : choice.problems) std::fprintf(stderr, "zorvane-convert: %s\n", problem.c_str());
    zv::UseShortLinkService(std::move(choice.service));

    if (help) {
        PrintUsage();
        return Finish(kAllConverted);
    }
    if (version) {
        PrintVersion();
        return Finish(kAllConverted);
    }

    TerminalHost host;
    bool allConverted = true;
    if (!addresses.empty()) {
        for (const std::string_view address : addresses) allConverted = ConvertAndPrint(host, address) && allConverted;
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            allConverted = ConvertAndPrint(host, line) && allConverted;
        }
    }
    return Finish(allConverted ? kAllConverted : kSomeFailed);
}
