#!/usr/bin/env python3
"""cmake/manpage.py over help texts of the layouts that the programs use,
and of those they may come to use: what is an option, what an example line,
what running text. Each page it writes must pass `mandoc -T lint` without a
warning.

  manpage_generator_test.py SOURCE-TREE
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

# Each case: a help text, the option terms the page must list (in order),
# the lines that must stand on a line of their own in an example block
# (and nowhere in the running text), and text that must run on within a
# paragraph, as roff fills it.
CASES = [
    {
        "name": "options after a blank line, watch lines after a colon",
        "help": """Usage: prog [--port N] [--json]
          [--watch SECONDS]

Finds things.

  --port N          the port (default 10001); the devices
                    reply to it
  --json            JSON instead of a table
  -h, --help        print this text

Watching: one line per event (-):
  + 00:1A:2B:3C:5E:10 198.18.2.30 "Pump" value6=7
    text9="Hall" value16=0          (one line in the output)
  ~ 00:1A:2B:3C:5E:10 198.18.2.31 "Pump" ip 198.18.2.30 -> 198.18.2.31
  - 00:1A:2B:3C:5E:10 198.18.2.31 "Pump" no answer to 2 searches in a row
Texts are quoted.

Exit status: 0 when the search ran, 2 for a bad
argument.
""",
        "options": ["--port N", "--json", "-h, --help"],
        "examples": ['+ 00:1A:2B:3C:5E:10 198.18.2.30 "Pump" value6=7',
                     '  text9="Hall" value16=0          (one line in the output)',
                     '~ 00:1A:2B:3C:5E:10 198.18.2.31 "Pump" ip 198.18.2.30 -> 198.18.2.31',
                     '- 00:1A:2B:3C:5E:10 198.18.2.31 "Pump" no answer to 2 searches in a row'],
        "joined": ["Watching: one line per event (-):", "0 when the search ran, 2 for a bad argument."],
    },
    {
        "name": "marker lines without a colon before them, options beyond them",
        "help": """Usage: prog [options]

Each event is a line
  + appeared
  - left
  ~ changed
and nothing else.

  --csv             comma-separated values
  --verbose         the adapters on standard error
""",
        "options": ["--csv", "--verbose"],
        "examples": ["+ appeared", "- left", "~ changed"],
        "joined": ["and nothing else."],
    },
    {
        "name": "no blank lines, hanging indents",
        "help": """usage: sim [options] [--device DESCRIPTION]...
Simulated devices.
  --device DESCRIPTION  one device: key=value pairs separated by blanks
  --answer MODE      each: answer every copy (default);
                     first: only the first copy
  -h, --help         print this text and exit
Device keys: name mac ip stated-ip
  text8 text9 value16.
Example: --device 'name="Pump 1" ip=198.18.1.10'
Exit status: 0 after a normal stop, 1 when a
  socket cannot be bound.
""",
        "options": ["--device DESCRIPTION", "--answer MODE", "-h, --help"],
        "examples": [],
        "joined": ["Device keys: name mac ip stated-ip text8 text9 value16.",
                   "0 after a normal stop, 1 when a socket cannot be bound."],
    },
    {
        "name": "example commands after a colon, dashes among them",
        "help": """Usage: prog [--mac MAC] [--json]

  --mac MAC         one device
  --json            JSON

Examples:
  prog --mac 00:1A:2B:3C:5E:10 --json
  --json --mac 00-1a-2b-3c-5e-10
  -- end
""",
        "options": ["--mac MAC", "--json"],
        "examples": ["prog --mac 00:1A:2B:3C:5E:10 --json", "--json --mac 00-1a-2b-3c-5e-10", "-- end"],
        "joined": [],
    },
    {
        "name": "an Options: heading, terms alone on their line, an example after a colon below",
        "help": """Usage: agent --broker URL [OPTIONS]
Publishes the devices
to a broker.

Options:
  --broker URL         mqtt://HOST[:PORT]
  --forget-after SECONDS
                       delete a record after this long
  --cert FILE, --key FILE
                       the client certificate and key
  -h, --help           show this help

Topics:
  BASE/SITE/status
""",
        "options": ["--broker URL", "--forget-after SECONDS", "--cert FILE, --key FILE", "-h, --help"],
        "examples": ["BASE/SITE/status"],
        "joined": ["Publishes the devices to a broker.", "delete a record after this long"],
    },
]


def load_generator(source):
    spec = importlib.util.spec_from_file_location("manpage", os.path.join(source, "cmake", "manpage.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def unroff(line):
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def blocks(text):
    """The lines of the .nf ... .fi blocks, and the running text outside
    them: each paragraph's lines joined, as roff fills them."""
    inside, examples, running = False, [], []
    for line in text.split("\n"):
        if line == ".nf":
            inside = True
        elif line == ".fi":
            inside = False
        elif inside:
            examples.append(unroff(line))
        elif line.startswith("."):
            running.append("\n")
        else:
            running.append(unroff(line))
    return examples, " ".join(running)


def main():
    source = sys.argv[1]
    generator = load_generator(source)
    mandoc = shutil.which("mandoc")
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)
            print("FAIL: " + message)

    with tempfile.TemporaryDirectory() as work:
        for number, case in enumerate(CASES):
            usage, paragraphs, options, exits, examples = generator.parse_help(case["help"])
            terms = [term for term, _ in options]
            check(terms == case["options"], "%s: options %s, expected %s" % (case["name"], terms, case["options"]))
            text = generator.page("prog", "1", "2024-01-01", "a program", "prog 1.0", usage, paragraphs, options,
                                  exits, examples, [("SEE ALSO", ".BR other (1)")])
            literal, running = blocks(text)
            for line in case["examples"]:
                check(line in literal and line.strip() not in running,
                      "%s: %r is no line of its own in an example block" % (case["name"], line))
            for line in case["joined"]:
                check(line in running, "%s: %r is not one line of running text" % (case["name"], line))
            if mandoc:
                page = os.path.join(work, "case%d.1" % number)
                with open(page, "w", encoding="utf-8") as f:
                    f.write(text)
                lint = subprocess.run([mandoc, "-T", "lint", "-W", "warning", page], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=30)
                check(lint.returncode == 0 and not lint.stdout.strip(),
                      "%s: mandoc -T lint: %s" % (case["name"], lint.stdout.decode(errors="replace").strip()))
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    if not mandoc:
        print("skipped: the pages were parsed as expected, but mandoc is not installed to lint them")
        return 77
    print("%d help layouts: options, example lines and running text as expected, mandoc clean" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
