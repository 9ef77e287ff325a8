#!/usr/bin/env python3
"""Writes a program's manual page (roff) from its own --help and --version
output, with the sections that help cannot give from an include file.

  manpage.py --program PROG --section 1 --date YYYY-MM-DD --summary TEXT --include FILE --output PAGE

The help text is read by its layout, not by its wording:
  - the usage: its first line starts with "Usage:" or "usage:", indented
    lines that follow continue it;
  - an option: an indented line that starts with an option name, "-x" or
    "--name" (a dash followed at once by a letter or digit); its term is
    the option names and their upper-case value names (up to a run of two
    blanks, or the first other word), the rest and the lines indented
    deeper that follow are its description. A dash followed by a blank
    ("- 00:1A:..."), as in an example of output, is no option;
  - an example line: an indented line in a paragraph of text after a line
    that ends with ":", or one that starts with a marker and a blank
    ("+ ", "- ", "~ ", "* ", "$ ", "> ", "# "); the lines indented at
    least as deep that follow belong to it. Example lines are kept as they
    are, each a line of its own (.nf), and an indented line that starts
    with a dash there is never read as an option;
  - a heading line "Options:" (not indented, alone in its paragraph)
    introduces the options that follow it and is not text of its own;
  - a paragraph that starts with "Exit status:", or "Example:" or
    "Examples:", goes into the section EXIT STATUS or EXAMPLES;
  - any other text makes the description, paragraph by paragraph, with
    indented lines that continue a sentence (a hanging indent) joined to
    it.
The include file holds sections in roff: a line "[NAME]" starts the
section NAME; a section that the help text also gives (DESCRIPTION,
EXIT STATUS, EXAMPLES) is added after the help's part. The page's date is
given (--date), so that the page depends only on the program, the include
file and that date.
"""
import argparse
import re
import subprocess
import sys

USAGE = re.compile(r"^[Uu]sage:\s*")
# An option name right after the indentation: "-h", "--port"; not "- x".
OPTION_LINE = re.compile(r"^(\s+)--?[A-Za-z0-9?]")
# A line of an example or a list, by its first character and a blank.
MARKER_LINE = re.compile(r"^\s+[-+~*$>#] ")
EXAMPLE_HEADS = ("Example:", "Examples:")
# The page has its own heading for the options: the help's is dropped, and
# the option lines under it are options, not an example after a colon.
OPTIONS_HEADS = ("Options:", "options:")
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


def iso_date(text):
    if not re.match(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", text):
        raise argparse.ArgumentTypeError("a date YYYY-MM-DD, not %r" % text)
    return text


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


def indent(line):
    return len(line) - len(line.lstrip(" "))


def parse_help(text):
    """(usage, description paragraphs, options [(term, text)], exit status
    paragraphs, example paragraphs). A paragraph is a list of items: a
    string is a line of running text, a list holds the lines of an example
    block, as they are."""
    usage, paragraphs, options, exits, examples = [], [], [], [], []
    state = "start"   # usage, option, text, literal, blank
    current = None    # the paragraph that text goes into
    previous = ""     # the line before, as it stands
    option_indent = literal_indent = 0
    for line in text.expandtabs().split("\n"):
        line = line.rstrip()
        if not line:
            state, current, previous = "blank", None, ""
            continue
        indented = line.startswith(" ")
        if not indented and line in OPTIONS_HEADS and state in ("start", "blank", "usage"):
            state, current, previous = "blank", None, ""
            continue
        in_text = state in ("text", "literal")
        example = in_text and indented and (
            (state == "literal" and indent(line) >= literal_indent) or previous.rstrip().endswith(":")
            or MARKER_LINE.match(line) is not None)
        if state == "start" and USAGE.match(line):
            usage.append(USAGE.sub("", line).strip())
            state = "usage"
        elif state == "usage" and indented:
            usage.append(line.strip())
        elif example:
            if state != "literal":
                current.append([])
                literal_indent = indent(line)
            # Kept as it is, less the block's own indentation.
            current[-1].append(line[literal_indent:] if indent(line) >= literal_indent else line.strip())
            state = "literal"
        elif OPTION_LINE.match(line) and not (state == "option" and indent(line) > option_indent):
            term, rest = split_term(line)
            options.append([term, rest])
            option_indent = indent(line)
            state = "option"
        elif state == "option" and indent(line) > option_indent:
            options[-1][1] = (options[-1][1] + " " + line.strip()).strip()
        elif in_text and (indented or not line.startswith(("Exit status:",) + EXAMPLE_HEADS)):
            current.append(line.strip())
            state = "text"
        else:
            current = [line.strip()]
            if line.startswith("Exit status:"):
                current[0] = line[len("Exit status:"):].strip()
                exits.append(current)
            elif line.startswith(EXAMPLE_HEADS):
                current[0] = line.split(":", 1)[1].strip()
                examples.append(current)
            else:
                paragraphs.append(current)
            state = "text"
        previous = line
    return usage, paragraphs, options, exits, examples


def roff_paragraph(items):
    """A paragraph of the help: running text filled, example blocks kept
    line by line, indented under the text."""
    out = [".PP"]
    for item in items:
        if isinstance(item, list):
            out += [".RS", ".nf"] + [roff_text(line).replace("-", "\\-") for line in item] + [".fi", ".RE"]
        elif item:
            out.append(roff_text(item))
    return "\n".join(out)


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


def page(program_name, section, date, summary, version, usage, paragraphs, options, exits, examples, included):
    out = ['.TH %s %s %s "%s" "User Commands"' % (program_name.upper().replace("-", "\\-"), section,
                                                  date, roff_text(version))]
    body = {name: [] for name in ORDER + ["EXIT STATUS", "EXAMPLES"]}
    body["NAME"].append("%s \\- %s" % (program_name.replace("-", "\\-"), roff_text(summary)))
    synopsis = " ".join(usage).split()
    if synopsis and synopsis[0] == program_name:
        synopsis = synopsis[1:]
    body["SYNOPSIS"].append(".B %s\n%s" % (program_name, " ".join(roff_word(w) for w in synopsis)))
    for p in paragraphs:
        body["DESCRIPTION"].append(roff_paragraph(p))
    for term, text in options:
        words = " ".join(roff_word(w) for w in term.split())
        body["OPTIONS"].append(".TP\n%s\n%s" % (words, roff_text(text)))
    for p in exits:
        body["EXIT STATUS"].append(roff_paragraph(p))
    for p in examples:
        # An example of options alone is a command line of the program.
        lines = []
        for item in p:
            lines += item if isinstance(item, list) else [item]
        lines = [(program_name + " " + line) if i == 0 and line.startswith("-") else line
                 for i, line in enumerate(lines) if line]
        body["EXAMPLES"].append(".PP\n.nf\n" + "\n".join(roff_text(line).replace("-", "\\-") for line in lines)
                                + "\n.fi")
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
            # A section heading starts a paragraph already.
            first = body[name][0]
            out.append(first[len(".PP\n"):] if first.startswith(".PP\n") else first)
            out.extend(body[name][1:])
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--section", default="1")
    parser.add_argument("--date", required=True, type=iso_date, help="the page's date, YYYY-MM-DD")
    parser.add_argument("--summary", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    version = run(args.program, "--version").strip()
    program_name = version.split(" ")[0]
    usage, paragraphs, options, exits, examples = parse_help(run(args.program, "--help"))
    if not usage or not options:
        sys.exit("manpage: %s --help gives no usage line or no option" % args.program)
    text = page(program_name, args.section, args.date, args.summary, version, usage, paragraphs, options, exits,
                examples, parse_include(args.include))
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
