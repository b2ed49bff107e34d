#!/usr/bin/env python3
"""Copies C++ sources with their narrow literals in the engine's code page.

The engine's narrow literals are Shift-JIS (CP932) in the binary. GCC makes them so with
-fexec-charset=CP932; clang has no such option. This rewrites every non-ASCII character of a
plain narrow string or character literal as octal escapes of its CP932 bytes, so that clang
compiles the same bytes. Comments, u8/u/U/L literals and everything else stay as they are.
The bytes come from the C library's iconv, as GCC's do.

    narrow-literals.py SOURCE_ROOT OUTPUT_ROOT FOLDER...

Each FOLDER (relative to SOURCE_ROOT) is copied with its .cpp, .h and .inl files rewritten; a
file whose rewritten text is unchanged is not written again, so incremental builds stay so.
"""
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree
from libc_iconv import convert, open_converter  # noqa: E402

_converter = open_converter(b"CP932", b"UTF-8")
if _converter is None:
    sys.exit("narrow-literals: the C library's iconv has no CP932")


def to_cp932(text, where):
    got = convert(_converter, text.encode("utf-8"))
    if got is None:
        sys.exit("narrow-literals: %s: %r has no CP932 form" % (where, text))
    return got


ENCODING_PREFIXES = {"u8", "u", "U", "L"}


def rewrite(text, where):
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(text[i:j])
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(text[i:j])
            i = j
        elif c.isalnum() or c == "_":
            # An identifier or a number (with its digit separators), or a literal's prefix.
            j = i
            while j < n and (text[j].isalnum() or text[j] in "_." or
                             (text[j] == "'" and text[i].isdigit() and j + 1 < n and text[j + 1].isalnum())):
                j += 1
            word = text[i:j]
            if j < n and text[j] in "\"'" and (word in ENCODING_PREFIXES or word.endswith("R")):
                raw = word.endswith("R") and text[j] == '"'
                base = word[:-1] if raw else word
                if base in ENCODING_PREFIXES or base == "":
                    narrow = base == ""
                    k = skip_raw(text, j, where) if raw else skip_quoted(text, j, where)
                    literal = text[j:k]
                    if narrow and raw and any(ord(ch) > 127 for ch in literal):
                        sys.exit("narrow-literals: %s: a raw narrow literal holds non-ASCII text" % where)
                    out.append(word + (escape(literal, where) if narrow and not raw else literal))
                    i = k
                    continue
            out.append(word)
            i = j
        elif c in "\"'":
            k = skip_quoted(text, i, where)
            out.append(escape(text[i:k], where))
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_quoted(text, start, where):
    quote = text[start]
    k = start + 1
    while k < len(text) and text[k] != quote:
        if text[k] == "\\":
            k += 1
        elif text[k] == "\n":
            sys.exit("narrow-literals: %s: a literal runs past its line" % where)
        k += 1
    return k + 1


def skip_raw(text, start, where):
    open_paren = text.index("(", start)
    delimiter = ")" + text[start + 1:open_paren] + '"'
    end = text.find(delimiter, open_paren)
    if end < 0:
        sys.exit("narrow-literals: %s: an unterminated raw literal" % where)
    return end + len(delimiter)


def escape(literal, where):
    if all(ord(ch) < 128 for ch in literal):
        return literal
    return "".join(ch if ord(ch) < 128 else "".join("\\%03o" % b for b in to_cp932(ch, where))
                   for ch in literal)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    source_root, output_root = sys.argv[1], sys.argv[2]
    for folder in sys.argv[3:]:
        for directory, _, files in os.walk(os.path.join(source_root, folder)):
            relative = os.path.relpath(directory, source_root)
            os.makedirs(os.path.join(output_root, relative), exist_ok=True)
            for name in files:
                if not name.endswith((".cpp", ".h", ".inl")):
                    continue
                where = os.path.join(relative, name)
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    result = rewrite(f.read(), where)
                target = os.path.join(output_root, relative, name)
                try:
                    with open(target, encoding="utf-8") as f:
                        if f.read() == result:
                            continue
                except FileNotFoundError:
                    pass
                with open(target, "w", encoding="utf-8") as f:
                    f.write(result)


if __name__ == "__main__":
    main()
