#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the crawler-user-agents list as C++ source, so that the program itself reads no JSON.

    bot_patterns.py patterns LIST.json OUT.cpp   the "pattern" of every entry: the built-in bot list
    bot_patterns.py instances LIST.json OUT.cpp  the "instances" of every entry: agents the tests
                                                 expect to be bots

Each array is a span of std::string_view over byte-exact literals, in the list's order.
"""
import json
import sys

NAMES = {
    "patterns": "BuiltinBotPatterns",
    "instances": "BotListInstances",
}


def literal(text):
    """A C++ string literal of text's UTF-8 bytes: printable ASCII as it is, the rest escaped in
    octal (three digits, so that no following digit is taken into an escape)."""
    out = ['"']
    for b in text.encode("utf-8"):
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F and c != "?":  # "?": no trigraph, however old the compiler
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def entries(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, list):
        raise SystemExit("%s: not a list of entries" % path)
    for number, entry in enumerate(data, 1):
        if not isinstance(entry, dict) or not isinstance(entry.get("pattern"), str):
            raise SystemExit("%s: entry %d has no pattern" % (path, number))
        instances = entry.get("instances", [])
        if not isinstance(instances, list) or not all(isinstance(i, str) for i in instances):
            raise SystemExit("%s: entry %d: instances are not a list of texts" % (path, number))
        yield entry["pattern"], instances


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in NAMES:
        raise SystemExit(__doc__)
    kind, source, target = sys.argv[1:]
    texts = []
    for pattern, instances in entries(source):
        texts.extend([pattern] if kind == "patterns" else instances)
    if not texts:
        raise SystemExit("%s: no %s" % (source, kind))
    lines = [
        "// SPDX-License-Identifier: MIT",
        "// Made by bot_patterns.py from %s; not to be edited." % source.replace("\\", "/").split("/")[-1],
        "#include <cstddef>",
        "#include <span>",
        "#include <string_view>",
        "",
        "namespace zv::shortlink {",
        "namespace {",
        "using namespace std::string_view_literals;",
        "constexpr std::string_view kTexts[] = {",
    ]
    lines += ["    %ssv," % literal(t) for t in texts]
    lines += [
        "};",
        "}  // namespace",
        "",
        "std::span<const std::string_view> %s() { return kTexts; }" % NAMES[kind],
        "",
        "}  // namespace zv::shortlink",
        "",
    ]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
