#!/usr/bin/env python3
"""A manual page and the program it documents name the same options.

  manpage_check.py PAGE PROGRAM PARSER-SOURCE... [--section NAME]... [--refusal TEXT]

The page's options (the terms of its OPTIONS list) are compared with the
options that the parser's sources spell out as whole string literals
("--port", "-h", or "-h,--help" as CLI11 takes them) and with those that
PROGRAM --help lists: all three must be the same. Each --section must be
in the page. Then every option of the page is given to the program,
followed by one that does not exist: the program must refuse the latter,
not the former. A program whose message
for an argument it does not take names no argument (--refusal: a text of
that message) is given each option alone instead, and must not answer
with that message; options that take a value get "1", which no such
program takes as a place to connect to. Those runs happen in a
network namespace of their own (unshare -n), so that even a program whose
parser went wrong reaches no network; without one (no root) they are
skipped and the test exits with 77 after the other checks.
"""
import argparse
import os
import re
import subprocess
import sys

BOGUS = "--no-such-option-here"
failures = []


def check(condition, message):
    print(("ok: " if condition else "FAIL: ") + message)
    if not condition:
        failures.append(message)


def page_options(text):
    """{option: takes a value} from the .TP terms of the OPTIONS section."""
    section = re.search(r"^\.SH OPTIONS\s*$(.*?)(^\.SH |\Z)", text, re.M | re.S)
    if not section:
        return {}, []
    options = {}
    lines = section.group(1).split("\n")
    for i, line in enumerate(lines):
        if line.strip() == ".TP" and i + 1 < len(lines):
            term = re.sub(r"\\f[BIRP]", "", lines[i + 1]).replace("\\-", "-")
            names = re.findall(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)", term)
            takes_value = bool(re.search(r"[=\s][A-Z][A-Z0-9_]*\b", term))
            for name in names:
                options[name] = takes_value
    return options, re.findall(r"^\.SH (.*)$", text, re.M)


def source_options(paths):
    found = set()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            # A literal is one name ("--port") or, as CLI11 takes them,
            # several joined by commas ("-h,--help").
            for names in re.findall(r'"(--?[A-Za-z][A-Za-z0-9-]*(?:,--?[A-Za-z][A-Za-z0-9-]*)*)"', f.read()):
                found.update(names.split(","))
    return found


def help_options(program):
    result = subprocess.run([program, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                            stdin=subprocess.DEVNULL)
    check(result.returncode == 0, "%s --help exits with 0" % os.path.basename(program))
    found = set()
    for line in result.stdout.decode(errors="replace").split("\n"):
        if re.match(r"^  -", line):
            term = re.split(r"\s{2,}", line.strip())[0]
            found.update(re.findall(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)", term))
    return found


def refused(stderr, option):
    """Whether the program's message names option as one it does not know."""
    pattern = r"(unknown|unrecognized|invalid) (option|argument)\W*" + re.escape(option) + r"(?![\w-])"
    return re.search(pattern, stderr, re.I) is not None


def probe(program, options, refusal=None):
    """Runs PROGRAM OPTION [VALUE] BOGUS for each option inside a namespace
    without a network (with REFUSAL, PROGRAM OPTION [VALUE]). False when no
    such namespace can be made."""
    try:
        made = subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        made = False
    if not made:
        return False
    name = os.path.basename(program)

    def run(args):
        result = subprocess.run(["unshare", "-n", "timeout", "20", program] + args, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60, stdin=subprocess.DEVNULL)
        return result.returncode, result.stderr.decode(errors="replace")

    status, stderr = run([BOGUS])
    if refusal is not None:
        check(status == 2 and refusal in stderr and BOGUS not in stderr,
              "%s refuses %s with status 2, without repeating it (%d: %s)" %
              (name, BOGUS, status, stderr.strip()[:200]))
        for option, takes_value in sorted(options.items()):
            args = [option] + (["1"] if takes_value else [])
            status, stderr = run(args)
            check(refusal not in stderr and status in (0, 2),
                  "%s takes %s (%s: status %d, %s)" % (name, option, " ".join(args), status, stderr.strip()[:200]))
        return True
    check(status == 2 and refused(stderr, BOGUS),
          "%s refuses %s with status 2 (%d: %s)" % (name, BOGUS, status, stderr.strip()[:200]))
    for option, takes_value in sorted(options.items()):
        args = [option] + (["1"] if takes_value else []) + [BOGUS]
        status, stderr = run(args)
        check(not refused(stderr, option) and status in (0, 2),
              "%s takes %s (%s: status %d, %s)" % (name, option, " ".join(args), status, stderr.strip()[:200]))
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("page")
    parser.add_argument("program")
    parser.add_argument("sources", nargs="+")
    parser.add_argument("--section", action="append", default=[])
    parser.add_argument("--refusal", help="a text of the message for an argument that the program does not take, "
                        "when that message names no argument")
    args = parser.parse_args()

    with open(args.page, encoding="utf-8") as f:
        options, sections = page_options(f.read())
    name = os.path.basename(args.program)
    check(len(options) > 0, "%s lists options" % args.page)
    for section in args.section:
        check(section in sections, "the page has the section %s" % section)
    in_page = set(options)
    in_parser = source_options(args.sources)
    in_help = help_options(args.program)
    check(in_page == in_parser, "the page lists the options of %s's parser (only in the page: %s; only in the "
          "parser: %s)" % (name, sorted(in_page - in_parser), sorted(in_parser - in_page)))
    check(in_page == in_help, "the page lists the options of %s --help (only in the page: %s; only in the help: "
          "%s)" % (name, sorted(in_page - in_help), sorted(in_help - in_page)))
    probed = probe(args.program, options, args.refusal)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    if not probed:
        print("skipped: the page matches the parser and --help, but the options were not tried: "
              "no network namespace could be made (needs root, or unshare)")
        return 77
    print("the page of %s names exactly the %d options that it takes" % (name, len(options)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
