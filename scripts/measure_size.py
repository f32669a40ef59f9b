#!/usr/bin/env python3
"""Measures the size of the product's C++ code: the largest concepts, the longest functions and the
lines wider than the column limit.

  scripts/measure_size.py                 # a report of client/src and server/src
  scripts/measure_size.py --check         # the same, failing when something is over a limit

How it counts:
- Product code is every .h and .cc under the source folders, except tests (*_test.cc) and the
  test-only headers beside them (*_test_util.h, *_test_peer.h).
- A class's size is the lines of its body where it is declared (inline members included) and of the
  out-of-line definitions of its member functions, in whatever file they are.
- A concept is a header and the .cc files of its stem: foo.h with foo.cc and every foo_*.cc that has
  no header of its own (a .cc goes to the header with the longest such stem). Its size is the sum of
  the lines of its files, comments and blank lines included.
- A function is a brace-delimited body at namespace or class scope whose head has a parameter list;
  lambdas and local classes count as part of the function around them. Its length runs from the
  first line of its head (template line included) to its closing brace. Comments, string and
  character literals and preprocessor lines are blanked before the braces are counted, so braces in
  them do not count.
- A wide line is one of more than --columns characters (code points, tabs as one).
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass

SOURCE_FOLDERS = ("client/src", "server/src")
SCOPE_KEYWORDS = re.compile(r"^(namespace|class|struct|union|enum|extern)\b")
TEMPLATE_HEAD = re.compile(r"^template\s*<")
# Words that may end a function's head after its parameter list.
TRAILING_WORDS = {"const", "override", "final", "noexcept", "mutable", "volatile", "try"}
ACCESS_LABELS = re.compile(r"\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+")
IDENTIFIER_END = re.compile(r"[A-Za-z_0-9]\Z")
LAST_WORD = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\Z")


@dataclass
class Function:
    path: str
    first_line: int
    last_line: int
    name: str

    @property
    def length(self):
        return self.last_line - self.first_line + 1


def is_product_file(name):
    if not (name.endswith(".h") or name.endswith(".cc")):
        return False
    return not (name.endswith("_test.cc") or name.endswith("_test_util.h") or name.endswith("_test_peer.h"))


def product_files(root, folders=SOURCE_FOLDERS):
    files = []
    for folder in folders:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if is_product_file(name):
                    files.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(files)


def blank_non_code(text):
    """The text with comments, literals and preprocessor lines turned to spaces, newlines kept."""
    out = list(text)
    i, n = 0, len(text)
    at_line_start = True

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            end = i
            while end < n and (text[end] != "\n" or text[end - 1] == "\\"):
                end += 1
            blank(i, end)
            i = end
            continue
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            blank(i + 1, end)
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A ' after a digit or letter is a digit separator (1'000), not a literal.
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            blank(i + 1, min(end, n))
            i = end + 1
        else:
            i += 1
    return "".join(out)


def without_labels(head):
    label = ACCESS_LABELS.match(head)
    return head[label.end():] if label else head


def head_kind(head):
    """What a { opens after `head` at namespace or class scope: "scope", "function" or "data"."""
    stripped = without_labels(head).strip()
    while TEMPLATE_HEAD.match(stripped):
        depth, k = 0, stripped.index("<")
        while k < len(stripped):
            if stripped[k] == "<":
                depth += 1
            elif stripped[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        stripped = stripped[k + 1:].strip()
    # A macro invocation without a semicolon may stand before a declaration.
    if SCOPE_KEYWORDS.match(stripped) or SCOPE_KEYWORDS.match(stripped[stripped.rfind(")") + 1:].strip()):
        return "scope"
    # An operator's symbol (operator=, operator==, operator()) is part of a name, not an initializer.
    stripped = re.sub(r"\boperator\s*(\(\s*\)|[^\s(]+)", "operator", stripped)
    if "(" not in stripped:
        return "data"
    paren_depth = 0
    for ch in stripped:
        if ch == "(":
            paren_depth += 1
        elif ch == ")":
            paren_depth -= 1
        elif ch == "=" and paren_depth == 0:
            # `= {` or `= [...] {`: a variable's initializer.
            return "data"
    if paren_depth != 0:
        return "data"  # a brace inside parentheses: an argument
    after_params = stripped[stripped.rindex(")") + 1:]
    if "->" in after_params:
        return "function"
    word = LAST_WORD.search(stripped)
    if IDENTIFIER_END.search(stripped) and word and word.group(1) not in TRAILING_WORDS:
        return "data"  # a member's brace initializer in a constructor's initializer list
    return "function"


def function_name(head):
    before = head[: head.find("(")] if "(" in head else head
    words = re.findall(r"[~A-Za-z_][A-Za-z_0-9:~<>=!+\-*/\[\]]*", before)
    return words[-1] if words else "?"


def class_name(head):
    """The name a class head declares (`Outer::Inner` for `class Outer::Inner : Base`), or None."""
    stripped = re.sub(r"^template\s*<.*?>\s*", "", without_labels(head).strip(), flags=re.S)
    match = re.match(r"(?:class|struct|union)\b(.*)", stripped, flags=re.S)
    if not match:
        return None
    rest = match.group(1).split(":", 1)[0] if "::" not in match.group(1) else match.group(1)
    # Drop attribute macros (CAPABILITY("x"), [[nodiscard]]) and the base list.
    rest = re.sub(r"\[\[.*?\]\]|\b[A-Z_]+\s*\([^)]*\)", " ", rest)
    rest = re.split(r"(?<!:):(?!:)|\bfinal\b", rest)[0]
    words = re.findall(r"[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*", rest)
    return words[-1] if words else None


def functions_in(path, text, classes=None):
    """The functions of `text`; when `classes` is a list, the class bodies are added to it as
    (qualified name, path, first line, last line)."""
    code = blank_non_code(text)
    line_of = []
    line = 1
    for ch in code:
        line_of.append(line)
        if ch == "\n":
            line += 1
    found = []
    # The scopes entered: (class name or None for a namespace, index of the class head's start).
    scopes = []
    head_start = 0
    # Parentheses open since head_start: a brace or semicolon inside them belongs to an argument
    # (a lambda, a braced initializer), never to the scope.
    paren = 0
    i, n = 0, len(code)

    def matching_brace(at):
        depth = 0
        for end in range(at, n):
            if code[end] == "{":
                depth += 1
            elif code[end] == "}":
                depth -= 1
                if depth == 0:
                    return end
        return n - 1

    while i < n:
        ch = code[i]
        if ch == "(":
            paren += 1
        elif ch == ")":
            paren = max(paren - 1, 0)
        elif paren > 0:
            if ch == "{":
                i = matching_brace(i)
        elif ch == ";":
            head_start = i + 1
        elif ch == "}":
            if scopes:
                name, start = scopes.pop()
                if name is not None and classes is not None:
                    classes.append((name, path, line_of[start], line_of[i]))
            head_start = i + 1
        elif ch == "{":
            head = code[head_start:i]
            kind = head_kind(head)
            if kind == "scope":
                name = class_name(head)
                if name is not None:
                    outer = [s for s, _ in scopes if s is not None]
                    name = "::".join(outer[-1:] + [name]) if outer else name
                label = ACCESS_LABELS.match(head)
                start = head_start + (label.end() if label else len(head) - len(head.lstrip()))
                scopes.append((name, min(start, n - 1)))
                head_start = i + 1
            else:
                end = matching_brace(i)
                if kind == "function":
                    label = ACCESS_LABELS.match(head)
                    first = head_start + (label.end() if label else len(head) - len(head.lstrip()))
                    found.append(Function(path, line_of[min(first, n - 1)], line_of[min(end, n - 1)],
                                          function_name(head.strip())))
                    head_start = end + 1
                i = end
        i += 1
    return found


def concepts(files, lines_of):
    headers = {f[:-2]: f for f in files if f.endswith(".h")}
    groups = {stem: [path] for stem, path in headers.items()}
    alone = []
    for f in files:
        if not f.endswith(".cc"):
            continue
        stem = f[:-3]
        owner = None
        candidate = stem
        while True:
            if candidate in headers:
                owner = candidate
                break
            cut = candidate.rfind("_")
            if cut <= candidate.rfind("/"):
                break
            candidate = candidate[:cut]
        if owner is None:
            alone.append((f, [f]))
        else:
            groups[owner].append(f)
    sized = [(sum(lines_of[p] for p in paths), headers[stem], paths) for stem, paths in groups.items()]
    sized += [(lines_of[f], f, paths) for f, paths in alone]
    return sorted(sized, key=lambda item: (-item[0], item[1]))


def class_sizes(classes, functions):
    """(lines, name, header) of each class: its body in its declaration and the out-of-line
    definitions of its member functions, whatever file they are in."""
    size, where = {}, {}
    for name, path, first, last in classes:
        size[name] = size.get(name, 0) + last - first + 1
        where.setdefault(name, path)
    for fn in functions:
        qualified = re.sub(r"<[^<>]*>", "", fn.name)
        owner = qualified.rsplit("::", 1)[0] if "::" in qualified else None
        if owner in size:
            size[owner] += fn.length
    return sorted(((lines, name, where[name]) for name, lines in size.items()), key=lambda item: (-item[0], item[1]))


def wide_lines(path, text, columns):
    return [(path, number, len(line)) for number, line in enumerate(text.split("\n"), 1) if len(line) > columns]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--folders", nargs="*", default=list(SOURCE_FOLDERS))
    parser.add_argument("--class-lines", type=int, default=800, help="the most lines of a class")
    parser.add_argument("--function-lines", type=int, default=100, help="the most lines of a function")
    parser.add_argument("--columns", type=int, default=120, help="the widest line")
    parser.add_argument("--top", type=int, default=10, help="how many of the largest classes and concepts to list")
    parser.add_argument("--check", action="store_true", help="fail when anything is over a limit")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    files = product_files(root, args.folders)
    texts = {}
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as stream:
            texts[f] = stream.read()
    lines_of = {f: len(texts[f].splitlines()) for f in files}
    classes, functions = [], []
    for f in files:
        functions += functions_in(f, texts[f], classes)

    by_class = class_sizes(classes, functions)
    print(f"== largest classes (declaration and out-of-line members), limit {args.class_lines}")
    for lines, name, header in by_class[: args.top]:
        print(f"{lines:6d}  {name}  ({header})")
    print("== largest concepts (a header and its .cc files)")
    for lines, name, paths in concepts(files, lines_of)[: args.top]:
        print(f"{lines:6d}  {name}" + (f"  ({len(paths)} files)" if len(paths) > 2 else ""))

    long_functions = sorted((fn for fn in functions if fn.length > args.function_lines),
                            key=lambda fn: (-fn.length, fn.path))
    print(f"== functions over {args.function_lines} lines: {len(long_functions)}")
    for fn in long_functions:
        print(f"{fn.length:6d}  {fn.path}:{fn.first_line}  {fn.name}")

    wide = [w for f in files for w in wide_lines(f, texts[f], args.columns)]
    print(f"== lines over {args.columns} columns: {len(wide)}")
    for path, number, width in wide:
        print(f"{width:6d}  {path}:{number}")

    over_classes = [item for item in by_class if item[0] > args.class_lines]
    if args.check and (over_classes or long_functions or wide):
        print(f"measure_size: {len(over_classes)} classes, {len(long_functions)} functions and {len(wide)} lines"
              " over their limits", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
