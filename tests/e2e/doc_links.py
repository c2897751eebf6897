"""Finds the links of Markdown files that do not resolve: a relative file that
is not there, a #anchor that no heading of its file gives (as GitHub names a
heading's anchor), an external address that is not a well-formed http(s) URL.
External addresses are never fetched. Links inside code (fenced blocks and
`code spans`) are text, not links."""

import ipaddress
import os
import re
import unicodedata
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(?:.+?)\1", re.S)
# [text](target) and ![alt](target); the target may be <in angle brackets>
# and be followed by a "title".
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>\n]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                         r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>\n]*>|\S+)", re.M)
HTML_ATTRIBUTE = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*(\"[^\"]*\"|'[^']*')", re.I)
HTML_ANCHOR = re.compile(r"<a\b[^>]*?\b(?:name|id)\s*=\s*(\"[^\"]*\"|'[^']*')", re.I)
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
HOST_NAME = re.compile(r"^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)*[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$")


def prose_lines(text):
    """The file's lines with fenced code blocks blanked (line numbers kept)."""
    lines, fence = [], None
    for line in text.split("\n"):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)[0] * len(match.group(1))
            lines.append("")
        elif fence is not None:
            if line.strip().startswith(fence) and set(line.strip()) <= set(fence[0]):
                fence = None
            lines.append("")
        else:
            lines.append(line)
    return lines


def heading_text(raw):
    """A heading's text as GitHub renders it: links by their text, code,
    emphasis and HTML tags by their content."""
    text = re.sub(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\([^)]*\)", r"\1", raw)
    text = re.sub(r"<[^>]+>", "", text)
    text = CODE_SPAN.sub(lambda m: m.group(0).strip("`").strip(), text)
    return re.sub(r"(\*+|_+)(\S.*?\S|\S)\1", r"\2", text)


def slug(text):
    """GitHub's anchor for a heading: lower case, everything but letters,
    marks, digits, '_', '-' and spaces dropped, each space a '-'."""
    lowered = heading_text(text).strip().lower()
    kept = "".join(c for c in lowered if c in "-_ " or unicodedata.category(c)[0] in "LMN")
    return kept.replace(" ", "-")


def anchors(text):
    """Every anchor a Markdown file gives: its headings' (the n-th repeat of a
    name gets '-n'), and <a name> or id attributes."""
    found, seen = set(), {}
    lines = prose_lines(text)
    for number, line in enumerate(lines):
        match = ATX_HEADING.match(line)
        if match:
            title = match.group(2)
        elif (number > 0 and lines[number - 1].strip() and re.fullmatch(r" {0,3}(=+|-+)[ \t]*", line)
              and not ATX_HEADING.match(lines[number - 1]) and not lines[number - 1].lstrip().startswith(("-", "*", "|"))):
            title = lines[number - 1].strip()
        else:
            continue
        base = slug(title)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    for match in HTML_ANCHOR.finditer("\n".join(lines)):
        found.add(match.group(1)[1:-1])
    return found


def links(text):
    """(line number, target) of every link outside code."""
    result = []
    lines = prose_lines(text)
    # A link's text may wrap onto the next line: look at paragraphs as a whole.
    paragraph, start = [], 0
    for number, line in enumerate(lines + [""], start=1):
        if line.strip():
            if not paragraph:
                start = number
            paragraph.append(line)
            continue
        if paragraph:
            block = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), "\n".join(paragraph))
            for pattern in (INLINE_LINK, REFERENCE_DEFINITION, HTML_ATTRIBUTE):
                for match in pattern.finditer(block):
                    target = match.group(match.lastindex)
                    if pattern is HTML_ATTRIBUTE or target.startswith("<"):
                        target = target[1:-1]
                    result.append((start + block.count("\n", 0, match.start()), target))
        paragraph = []
    return sorted(result)


def external_problem(target):
    """Why an external address is not a well-formed URL, or None."""
    if re.search(r"\s", target):
        return "holds a blank"
    parts = urllib.parse.urlsplit(target)
    if parts.scheme == "mailto":
        return None if re.fullmatch(r"[^@\s]+@[^@\s]+", parts.path) else "not one mail address"
    if parts.scheme not in ("http", "https"):
        return f"scheme {parts.scheme!r} is neither http nor https"
    try:
        host = parts.hostname
        parts.port  # raises for a port that is no number in range
    except ValueError as error:
        return str(error)
    if not host:
        return "names no host"
    try:
        ipaddress.ip_address(host)
    except ValueError:
        if not HOST_NAME.match(host):
            return f"host {host!r} is not a host name"
    return None


def problems(root, files):
    """"file:line: target: why" for each link of files (paths relative to
    root) that does not resolve. A relative link must stay inside root."""
    root = os.path.realpath(root)
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(path, encoding="utf-8") as f:
                cache[path] = anchors(f.read())
        return cache[path]

    found = []
    for name in files:
        path = os.path.join(root, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for line, target in links(text):
            where = f"{name}:{line}: {target!r}"
            if not target:
                found.append(f"{where}: empty link")
                continue
            if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target):
                why = external_problem(target)
                if why:
                    found.append(f"{where}: {why}")
                continue
            file_part, _, anchor = target.partition("#")
            file_part = urllib.parse.unquote(file_part)
            if file_part.startswith("/"):
                found.append(f"{where}: an absolute path does not resolve on every copy")
                continue
            resolved = os.path.realpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if os.path.commonpath([root, resolved]) != root:
                found.append(f"{where}: leads outside {root}")
                continue
            if not os.path.exists(resolved):
                found.append(f"{where}: no such file")
                continue
            if "#" in target:
                if not resolved.endswith(".md") or os.path.isdir(resolved):
                    found.append(f"{where}: an anchor into a file that is not Markdown")
                elif urllib.parse.unquote(anchor) not in anchors_of(resolved):
                    found.append(f"{where}: no heading gives #{anchor}")
    return found


def markdown_files(root):
    """Every .md file under root, relative to it, in order."""
    result = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        result += [os.path.relpath(os.path.join(folder, n), root) for n in sorted(names) if n.endswith(".md")]
    return result
