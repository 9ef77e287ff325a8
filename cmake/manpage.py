#!/usr/bin/env python3
"""Writes a program's manual page (roff) from its own --help and --version
output, with the sections that help cannot give from an include file.

  manpage.py --program PROG --section 1 --summary TEXT --include FILE --output PAGE

The help text is read as the tools write it:
  - the usage: its first line starts with "Usage:" or "usage:", indented
    lines that follow continue it;
  - an option: a line indented by two blanks that starts with "-"; its
    term is the option names and their upper-case value names (up to a run
    of two blanks, or the first other word), the rest and the lines indented
    deeper that follow are its description;
  - a paragraph that starts with "Exit status:" or "Example:" goes into the
    section EXIT STATUS or EXAMPLES;
  - any other text makes the description, paragraph by paragraph.
The include file holds sections in roff: a line "[NAME]" starts the
section NAME; a section that the help text also gives (DESCRIPTION,
EXIT STATUS, EXAMPLES) is added after the help's part. The page carries
no date, so that it depends only on the program and the include file.
"""
import argparse
import re
import subprocess
import sys

USAGE = re.compile(r"^[Uu]sage:\s*")
OPTION_LINE = re.compile(r"^  -")
VALUE_NAME = re.compile(r"^\[?[A-Z][A-Z0-9_]*\]?(\.\.\.)?,?$")
ORDER = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"]


def roff_text(text):
    """Plain text for a roff line: backslashes escaped, no control
    character at the start."""
    text = text.replace("\\", "\\e")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def roff_word(word):
    """An option name in bold with real minus signs, a value name in
    italics, anything else as text."""
    match = re.match(r"^(\[?)(-[-A-Za-z0-9]*)(.*)$", word)
    if match:
        lead, name, rest = match.groups()
        value = ""
        if rest.startswith("="):
            value, rest = "=\\fI" + roff_text(rest[1:]) + "\\fR", ""
        return lead + "\\fB" + name.replace("-", "\\-") + "\\fR" + value + roff_text(rest)
    if VALUE_NAME.match(word.strip("[]")) and word.strip("[]."):
        return "\\fI" + roff_text(word) + "\\fR"
    return roff_text(word)


def run(program, option):
    result = subprocess.run([program, option], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if result.returncode != 0:
        sys.exit("manpage: %s %s exited with %d: %s" % (program, option, result.returncode,
                                                          result.stderr.decode(errors="replace")))
    return result.stdout.decode("utf-8", errors="replace").replace("\r", "")


def split_term(line):
    """'  -h, --help   text' -> ('-h, --help', 'text')."""
    body = line.strip()
    gap = re.search(r"\s{2,}", body)
    if gap:
        return body[:gap.start()], body[gap.end():]
    words = body.split(" ")
    count = 1
    while count < len(words) and (words[count].startswith("-") or VALUE_NAME.match(words[count])):
        count += 1
    return " ".join(words[:count]), " ".join(words[count:])


def parse_help(text):
    """(usage, description paragraphs, options [(term, text)], exit status
    paragraphs, example paragraphs)."""
    usage, paragraphs, options, exits, examples = [], [], [], [], []
    state = "start"   # usage, option, text
    current = None
    for line in text.split("\n"):
        if not line.strip():
            state, current = "blank", None
            continue
        if state == "start" and USAGE.match(line):
            usage.append(USAGE.sub("", line).strip())
            state = "usage"
        elif state == "usage" and line.startswith(" "):
            usage.append(line.strip())
        elif OPTION_LINE.match(line):
            term, rest = split_term(line)
            options.append([term, rest])
            state = "option"
        elif state == "option" and line.startswith("   "):
            options[-1][1] = (options[-1][1] + " " + line.strip()).strip()
        elif state == "text" and not line.startswith(("Exit status:", "Example:")):
            current.append(line.strip())
        else:
            current = [line.strip()]
            if line.startswith("Exit status:"):
                current[0] = line[len("Exit status:"):].strip()
                exits.append(current)
            elif line.startswith("Example:"):
                current[0] = line[len("Example:"):].strip()
                examples.append(current)
            else:
                paragraphs.append(current)
            state = "text"
    return usage, paragraphs, options, exits, examples


def parse_include(path):
    sections, name = [], None
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            match = re.match(r"^\[([A-Z][A-Z ]*)\]\s*$", line)
            if match:
                name = match.group(1)
                sections.append([name, []])
            elif name is not None:
                sections[-1][1].append(line)
            elif line.strip():
                sys.exit("manpage: %s: text before the first [SECTION]" % path)
    return [(n, "\n".join(lines).strip("\n")) for n, lines in sections]


def page(program_name, section, summary, version, usage, paragraphs, options, exits, examples, included):
    out = ['.TH %s %s "" "%s" "User Commands"' % (program_name.upper().replace("-", "\\-"), section,
                                                  roff_text(version))]
    body = {name: [] for name in ORDER + ["EXIT STATUS", "EXAMPLES"]}
    body["NAME"].append("%s \\- %s" % (program_name.replace("-", "\\-"), roff_text(summary)))
    synopsis = " ".join(usage).split()
    if synopsis and synopsis[0] == program_name:
        synopsis = synopsis[1:]
    body["SYNOPSIS"].append(".B %s\n%s" % (program_name, " ".join(roff_word(w) for w in synopsis)))
    for p in paragraphs:
        body["DESCRIPTION"].append(".PP\n" + "\n".join(roff_text(line) for line in p))
    for term, text in options:
        words = " ".join(roff_word(w) for w in term.split())
        body["OPTIONS"].append(".TP\n%s\n%s" % (words, roff_text(text)))
    for p in exits:
        body["EXIT STATUS"].append(".PP\n" + "\n".join(roff_text(line) for line in p))
    for p in examples:
        # An example of options alone is a command line of the program.
        lines = [(program_name + " " + line) if i == 0 and line.startswith("-") else line for i, line in enumerate(p)]
        body["EXAMPLES"].append(".PP\n.nf\n" + "\n".join(roff_text(line) for line in lines) + "\n.fi")
    order = list(ORDER)
    for name, text in included:
        # Text added to the help's part of a section is a paragraph of its own.
        if body.get(name) and not text.startswith("."):
            text = ".PP\n" + text
        body.setdefault(name, []).append(text)
        if name not in order:
            order.append(name)
    # The help's own exit status and examples, when the include file does
    # not place them, go before SEE ALSO, where a reader looks for them.
    for name in ["EXIT STATUS", "EXAMPLES"]:
        if body[name] and name not in order:
            order.insert(order.index("SEE ALSO") if "SEE ALSO" in order else len(order), name)
    for name in order:
        if body[name]:
            out.append(".SH " + name)
            out.extend(body[name])
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--section", default="1")
    parser.add_argument("--summary", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    version = run(args.program, "--version").strip()
    program_name = version.split(" ")[0]
    usage, paragraphs, options, exits, examples = parse_help(run(args.program, "--help"))
    if not usage or not options:
        sys.exit("manpage: %s --help gives no usage line or no option" % args.program)
    text = page(program_name, args.section, args.summary, version, usage, paragraphs, options, exits,
                examples, parse_include(args.include))
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
