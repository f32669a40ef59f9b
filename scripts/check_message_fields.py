#!/usr/bin/env python3
"""Fails when a call of a master, chunkserver or tool message's builder or reader passes its values in
another order than the message declares.

Message fields are positional: two swapped values of one type (or of two integer types) compile
and go out in the wrong places. The declarations name each field in a comment after its type:

    using writeChunkEnd = MessageVersion<"cltoma", "writeChunkEnd", 1436, 0, uint32_t /*messageId*/,
                                         uint64_t /*chunkId*/, uint32_t /*lockId*/, ...>;

and this check holds every call of `<namespace>::<message>::build`, `::serialize` and
`::deserialize` (and `::buildHead` and `::serializeHead` of the messages whose data follows their
fields) in the product code to those names. A field is checked when a value of the wrong
kind could silently land in it: every integer, bool or unscoped-enumeration field, and every field
whose type comes twice in the message. Such a field must be named in its declaration, and the
argument in its place must either carry an argument comment with the field's exact name
(`/*zero=*/uint64_t{0}`), or be a name whose words contain the field's words (`lockId` for
lockId, `parentInode` for parent, `caller.uid` for uid, `kMessageIdPlaceholder` for
messageId); an argument that is exactly the name of another field of the message is refused even
then. Literals and compound expressions need the comment.

Calls through a template parameter (`Reader::deserialize(...)`) are checked against every message
that the template is instantiated with, followed through templates that pass the parameter on; a
call through a parameter with no instantiation found, or one that forwards a parameter pack, is a
fault, so that no call escapes the check unseen. Messages declared outside the catalogue headers
are not checked.
"""
import argparse
import os
import re
import sys

CATALOGUE = "server/src/qar_common/core"
CATALOGUE_HEADERS = re.compile(r"^(master_messages_\w+|chunkserver_messages|object_storage_links|status_reply|tool_messages)\.h$")
CALL_ROOTS = ("client/src",)
SUFFIXES = (".h", ".cc")
INTEGRAL = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t",
            "bool", "size_t", "char", "QarStatus"}
NAMESPACES = ("cltoma", "matocl", "cltocs", "cstocl", "tltocl", "cltotl")
OPERATIONS = ("build", "serialize", "deserialize", "buildHead", "serializeHead")
# Leading arguments before the fields: the buffer of serialize; the packet (or data and size) of
# deserialize; the data size (and the buffer) of the head writers of messages that carry data.
LEADING = {"build": (0,), "serialize": (1,), "deserialize": (1, 2), "buildHead": (1,), "serializeHead": (2,)}


# ---- Lexing helpers. ----

def literal_end(text, i):
    """The index just past the string or character literal that opens at text[i]."""
    quote = text[i]
    j = i + 1
    while j < len(text) and text[j] != quote:
        j += 2 if text[j] == "\\" else 1
    return j + 1


def comment_end(text, i):
    """The index just past the /* */ comment that opens at text[i]; an open one runs to the end."""
    j = text.find("*/", i + 2)
    return len(text) if j < 0 else j + 2


def strip_line_comments(text):
    """Blanks // comments and string literals' contents stay; keeps /* */ comments and offsets."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = literal_end(text, i)
            out.append(text[i:j])
            i = j
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = comment_end(text, i)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, opening, closing):
    """The index just past the bracket that closes text[start] (an opening bracket)."""
    depth = 0
    i = start
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            i = literal_end(text, i)
            continue
        if text.startswith("/*", i):
            i = comment_end(text, i)
            continue
        if c == opening:
            depth += 1
        elif c == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced %s at offset %d" % (opening, start))


def split_top(text, angle):
    """Splits at top-level commas; `angle` counts <> as brackets (template argument lists)."""
    parts = []
    depth = 0
    current = []
    i = 0
    n = len(text)
    open_set = "([{<" if angle else "([{"
    close_set = ")]}>" if angle else ")]}"
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = literal_end(text, i)
            current.append(text[i:j])
            i = j
            continue
        if text.startswith("/*", i):
            j = comment_end(text, i)
            current.append(text[i:j])
            i = j
            continue
        if c in open_set:
            depth += 1
        elif c in close_set:
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(c)
        i += 1
    if "".join(current).strip():
        parts.append("".join(current))
    return [p.strip() for p in parts]


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def words(identifier):
    """The lower-case words of a camelCase or snake_case identifier; a constant's k prefix goes."""
    if re.match(r"^k[A-Z]", identifier):
        identifier = identifier[1:]
    return [w.lower() for w in re.findall(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+", identifier)]


def contains(haystack, needle):
    return any(haystack[i:i + len(needle)] == needle for i in range(len(haystack) - len(needle) + 1))


# ---- Declarations. ----

class Version:
    def __init__(self, key, number, fields, where):
        self.key = key            # "cltoma::writeChunkEnd"
        self.number = number      # packet version
        self.fields = fields      # [(type, name or None)]
        self.where = where        # "file:line"

    def checked(self):
        """The indices of the fields that a swapped value could reach unseen."""
        types = [t for t, _ in self.fields]
        return [i for i, t in enumerate(types) if t in INTEGRAL or types.count(t) > 1]


def parse_field(piece):
    names = re.findall(r"/\*\s*(\w+)\s*\*/", piece)
    type_text = re.sub(r"/\*.*?\*/", "", piece, flags=re.S)
    type_text = re.sub(r"\s+", "", type_text)
    type_text = re.sub(r"^(std::)?", "", type_text) if type_text.startswith("std::uint") else type_text
    return type_text, (names[-1] if names else None)


def read_declarations(source):
    messages = {}
    faults = []
    folder = os.path.join(source, CATALOGUE)
    for file in sorted(os.listdir(folder)):
        if not CATALOGUE_HEADERS.match(file):
            continue
        rel = os.path.join(CATALOGUE, file)
        with open(os.path.join(source, rel)) as f:
            text = strip_line_comments(f.read())
        for m in re.finditer(r"\b(MessageVersion|MessageWithData|StatusReply)\s*<", text):
            start = m.end() - 1
            end = matching(text, start, "<", ">")
            args = split_top(text[start + 1:end - 1], angle=True)
            if len(args) < 3 or not args[0].startswith('"'):
                continue  # the template's own definition
            key = args[0].strip('"') + "::" + args[1].strip('"')
            where = "%s:%d" % (rel, line_of(text, m.start()))
            if m.group(1) == "StatusReply":
                number, fields = 0, [("uint32_t", "messageId"), ("QarStatus", "status")]
            else:
                number = int(args[3])
                fields = [parse_field(a) for a in args[4:]]
            version = Version(key, number, fields, where)
            for i in version.checked():
                if fields[i][1] is None:
                    faults.append("%s: field %d (%s) of %s version %d needs a name: /*name*/ after its type"
                                  % (where, i, fields[i][0], key, number))
            messages.setdefault(key, []).append(version)
    return messages, faults


# ---- Call sites. ----

def argument_names(argument):
    """The comment name (or None) and the candidate name word lists of one argument."""
    comment = re.match(r"^/\*\s*(\w+)\s*=\s*\*/\s*(.*)$", argument, re.S)
    if comment:
        return comment.group(1), [], comment.group(2)
    expression = re.sub(r"/\*.*?\*/", "", argument, flags=re.S).strip()
    return None, candidates(expression), expression


def candidates(expression):
    """Name word lists that an expression stands for: [] when it is no plain name."""
    expression = expression.strip()
    while expression.startswith("(") and matching(expression, 0, "(", ")") == len(expression):
        expression = expression[1:-1].strip()
    if expression.startswith("*") or expression.startswith("&"):
        return candidates(expression[1:])
    # A conversion or construction of one value: look through it.
    m = re.match(r"^(static_cast\s*<.*>|(?:\w+::)*[A-Z]\w*(\s*<.*>)?|std::\w+(\s*<.*>)?)\s*([({])", expression, re.S)
    if m:
        opening = m.start(4)
        closing = ")" if expression[opening] == "(" else "}"
        if matching(expression, opening, expression[opening], closing) == len(expression):
            inner = split_top(expression[opening + 1:-1], angle=False)
            if len(inner) == 1 and inner[0]:
                return candidates(inner[0])
    # A call of a function: its name.
    m = re.match(r"^([\w:.>\-]*?)(\w+)\s*\(", expression)
    if m and matching(expression, m.end() - 1, "(", ")") == len(expression):
        return [words(m.group(2))]
    # A name, a member or a qualified constant; every part of a qualified name counts.
    if re.match(r"^[A-Za-z_][\w]*((::|\.|->)[A-Za-z_]\w*)*$", expression):
        if "." in expression or "->" in expression:
            return [words(re.split(r"\.|->", expression)[-1])]
        return [words(part) for part in expression.split("::")]
    return []


def check_call(key, operation, args, versions, where):
    """Faults of one call against the message's versions; none when any version takes it."""
    if any(a.rstrip().endswith("...") for a in args):
        return ["%s: %s::%s forwards a parameter pack; the field names cannot be checked"
                % (where, key, operation)]
    tried = []
    for leading in LEADING[operation]:
        fields = args[leading:]
        for version in versions:
            if len(version.fields) != len(fields):
                continue
            faults = check_fields(version, fields, leading)
            if not faults:
                return []
            tried.append((version, faults))
    if not tried:
        return ["%s: %s::%s with %d arguments matches no declared version" % (where, key, operation, len(args))]
    version, faults = tried[0]
    return ["%s: %s::%s (version %d): %s" % (where, key, operation, version.number, fault) for fault in faults]


def check_fields(version, arguments, leading):
    faults = []
    field_words = [words(name) if name else None for _, name in version.fields]
    for i in version.checked():
        name = version.fields[i][1]
        if name is None:
            continue  # reported with the declaration
        comment, names, _ = argument_names(arguments[i])
        shown = "%d '%s'" % (i + leading, re.sub(r"\s+", " ", arguments[i]))
        if comment is not None:
            if comment != name:
                faults.append("argument %s is commented %s but goes to field %s" % (shown, comment, name))
            continue
        if not names:
            faults.append("argument %s is no name; write /*%s=*/ before it" % (shown, name))
            continue
        other = [version.fields[j][1] for j in range(len(version.fields))
                 if j != i and field_words[j] is not None and any(n == field_words[j] for n in names)]
        if other and not any(n == field_words[i] for n in names):
            faults.append("argument %s names field %s but goes to field %s" % (shown, other[0], name))
        elif not any(contains(n, field_words[i]) for n in names):
            faults.append("argument %s goes to field %s" % (shown, name))
    return faults


TEMPLATE = re.compile(r"\btemplate\s*<")
CALL = re.compile(r"(?<![\w:])((?:::)?(?:\w+::)*?)(\w+)(?:::Declaration)?::(buildHead|serializeHead|build|serialize|deserialize)\s*\(")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*((?:cltoma|matocl|cltocs|cstocl)::\w+)\s*;")


def template_functions(text):
    """[(name, params, body start, body end)] of the function templates defined in text."""
    found = []
    for m in TEMPLATE.finditer(text):
        start = m.end() - 1
        try:
            end = matching(text, start, "<", ">")
        except ValueError:
            continue
        params = []
        for p in split_top(text[start + 1:end - 1], angle=True):
            pm = re.match(r"^(class|typename)\s+(\w+)", p)
            params.append(pm.group(2) if pm else None)
        head = re.match(r"[^;{]*?\b(\w+)\s*\(", text[end:end + 400], re.S)
        if not head:
            continue
        open_paren = end + head.end() - 1
        close_paren = matching(text, open_paren, "(", ")")
        brace = re.match(r"[^;{]*\{", text[close_paren:], re.S)
        if not brace:
            continue  # a declaration
        body_start = close_paren + brace.end() - 1
        found.append((head.group(1), params, body_start, matching(text, body_start, "{", "}")))
    return found


def read_sources(source):
    files = {}
    for root in CALL_ROOTS:
        for directory, _, names in os.walk(os.path.join(source, root)):
            for name in sorted(names):
                if not name.endswith(SUFFIXES) or name.endswith("_test.cc"):
                    continue
                path = os.path.join(directory, name)
                with open(path) as f:
                    files[os.path.relpath(path, source)] = strip_line_comments(f.read())
    return files


def enclosing(functions, rel, offset, parameter=None):
    """The innermost function template of rel around offset (that has `parameter`, when given)."""
    best = None
    for f in functions:
        if f[0] == rel and f[3] <= offset < f[4] and (parameter is None or parameter in f[2]):
            if best is None or f[3] > best[3]:
                best = f
    return best


def resolve_templates(files):
    """{(function, parameter): {message key}} by the instantiations found, through pass-ons."""
    functions = []  # (file, name, params, start, end)
    for rel, text in files.items():
        for name, params, start, end in template_functions(text):
            functions.append((rel, name, params, start, end))
    by_name = {}
    for rel, name, params, start, end in functions:
        by_name.setdefault(name, []).append(params)

    # Instantiations: name<args>( ; an argument is a message or a parameter of the enclosing template.
    edges = []
    for rel, text in files.items():
        for name in by_name:
            for m in re.finditer(r"\b%s\s*<" % re.escape(name), text):
                start = m.end() - 1
                try:
                    end = matching(text, start, "<", ">")
                except ValueError:
                    continue
                if not re.match(r"\s*\(", text[end:]):
                    continue
                args = split_top(text[start + 1:end - 1], angle=True)
                outer = enclosing(functions, rel, m.start())
                for params in by_name[name]:
                    for index, arg in enumerate(args[:len(params)]):
                        if params[index] is None:
                            continue
                        edges.append(((name, params[index]), arg, outer))
    bindings = {}
    changed = True
    while changed:
        changed = False
        for target, arg, outer in edges:
            values = set()
            if re.match(r"^(%s)::\w+$" % "|".join(NAMESPACES), arg):
                values = {arg}
            elif outer is not None and arg in outer[2]:
                values = bindings.get((outer[1], arg), set())
            current = bindings.setdefault(target, set())
            if not values <= current:
                current |= values
                changed = True
    return functions, bindings


def check(source):
    messages, faults = read_declarations(source)
    if not messages:
        return ["no message declarations found under " + CATALOGUE], 0
    files = read_sources(source)
    functions, bindings = resolve_templates(files)
    message_names = {key.split("::")[1] for key in messages}
    calls = 0
    for rel, text in sorted(files.items()):
        aliases = dict(ALIAS.findall(text))
        for m in CALL.finditer(text):
            qualifier, name, operation = m.group(1), m.group(2), m.group(3)
            open_paren = m.end() - 1
            args = split_top(text[open_paren + 1:matching(text, open_paren, "(", ")") - 1], angle=False)
            where = "%s:%d" % (rel, line_of(text, m.start()))
            scope = [part for part in qualifier.split("::") if part]
            owner = None if scope else enclosing(functions, rel, m.start(), name)
            if scope and scope[-1] in NAMESPACES and scope[:-1] in ([], ["qar"]):
                keys = [scope[-1] + "::" + name]
            elif not scope and name in aliases:
                keys = [aliases[name]]
            elif owner is None and name in message_names:
                # A message reached another way (a using-directive, a namespace alias) would escape.
                faults.append("%s: %s%s::%s: name the message as cltoma::%s or matocl::%s (or through a "
                              "using-declaration) so that its fields can be checked"
                              % (where, qualifier, name, operation, name, name))
                continue
            elif not scope:
                if owner is None:
                    continue  # not a message: some other class's build or serialize
                keys = sorted(bindings.get((owner[1], name), set()))
                if not keys:
                    faults.append("%s: %s::%s goes through template parameter %s of %s, which no "
                                  "instantiation binds to a message" % (where, name, operation, name, owner[1]))
                    continue
            else:
                continue
            for key in keys:
                if key not in messages:
                    continue  # declared outside the catalogue
                calls += 1
                faults.extend(check_call(key, operation, args, messages[key], where))
    if calls == 0:
        faults.append("no call of a catalogue message found under " + ", ".join(CALL_ROOTS))
    return faults, calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the repository's top folder")
    options = parser.parse_args()
    faults, calls = check(options.source)
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print("%d calls of catalogue messages follow their declared field names" % calls)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
