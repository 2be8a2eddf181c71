#!/usr/bin/env python3
"""Doxygen input filter for include/quenra/quenra.h.

The header is written for C readers: plain comments, each directly above the
declaration it describes, section banners, and one set of lifecycle
conventions stated once at the top. This filter hands Doxygen the same text
as documentation, so the header keeps its plain form:

* the opening comment documents the file; each ``/* ==== Title ==== */``
  banner opens a member group named Title;
* a comment directly above a declaration (no blank line between) documents
  it, and also the declarations right below it whose names extend the first
  one's (``fir_create`` covers ``fir_create_real``); a trailing comment on a
  member, enumerator or macro documents that item;
* a comment that stands alone (blank line or another comment below it) is a
  paragraph of its member group's description;
* parameters and results that follow the header's stated conventions (the
  block handle, ``in``/``n_in``/``out``/``out_cap`` of a streaming call,
  state blobs, creates, ``_max_out`` hints, destroys and resets) get the
  convention's sentence unless the comment documents them itself. Everything
  else must be documented in the header with ``@param`` and ``@return``;
  Doxygen's warnings (errors in ``make docs``) say what is missing.
"""

from __future__ import annotations

import re
import sys

DECL_START = re.compile(r"^(QN_API\b|typedef\b|enum\b|#define\s+(?!QUENRA_QUENRA_H|QN_API))")
BANNER = re.compile(r"^/\* =+ (.*?) =+ \*/\s*$")
FUNC = re.compile(r"QN_API\s+(?P<ret>[^;(]*?)\b(?P<name>\w+)\s*\((?P<params>[^)]*)\)\s*;", re.S)
HANDLE_TYPE = re.compile(r"^(?:const\s+)?(?P<type>\w+_t|RateConverter)\s*\*\s*\w+$")


def _comment_text(lines: list[str]) -> str:
    """Body of a /* ... */ block without the comment markers."""
    body = []
    for line in lines:
        t = line.strip()
        t = re.sub(r"^/\*+", "", t)
        t = re.sub(r"\*+/$", "", t)
        t = re.sub(r"^\* ?", "", t)
        body.append(t)
    return "\n".join(body).strip()


def _params(params: str) -> list[tuple[str, str]]:
    out = []
    for p in params.split(","):
        p = " ".join(p.split())
        if p in ("", "void"):
            continue
        m = re.search(r"(\w+)$", p)
        assert m, p
        out.append((p[: m.start()].strip(), m.group(1)))
    return out


def _family(name: str, handle_type: str) -> str:
    return "RateConverter" if handle_type == "RateConverter" else handle_type[:-2]


def _conventions(name: str, ret: str, params: list[tuple[str, str]], doc: str) -> list[str]:
    """@param/@return lines that the header's conventions supply."""
    names = [n for _, n in params]
    has = set(re.findall(r"@param(?:\[\w+\])?\s+(\w+)", doc))
    extra: list[str] = []
    handle = None
    if params:
        m = HANDLE_TYPE.match(f"{params[0][0]} {params[0][1]}")
        if m:
            handle = (params[0][1], m.group("type"))
    fam = _family(name, handle[1]) if handle else ""
    streaming = "out_cap" in names
    for ptype, pname in params:
        if pname in has:
            continue
        text = None
        if handle and pname == handle[0]:
            if name.endswith("_destroy") or name == "pocketfft_destroy_plan":
                text = "the handle to free, with everything it owns; NULL does nothing"
            else:
                text = f"the {handle[1]} handle"
        elif pname == "blob" and name.endswith("_get_state"):
            text = f"destination with room for {fam}_state_bytes() bytes"
        elif pname == "blob" and name.endswith("_set_state"):
            text = f"a blob written by {fam}_get_state(), {fam}_state_bytes() bytes long"
        elif streaming and pname == "in":
            text = "input samples" + (", n_in of them" if "n_in" in names else "")
        elif streaming and pname == "n_in":
            text = "number of input samples (complex samples count once)"
        elif streaming and pname == "out":
            text = "output array with room for out_cap samples"
        elif pname == "n_in" and name.endswith("_max_out"):
            text = "input samples of the call to size for"
        elif pname == "out_cap":
            text = "capacity of out, in samples: no more are written"
        if text:
            extra.append(f"@param {pname} {text}")
    if "@return" not in doc and "@returns" not in doc and ret.strip() != "void":
        text = None
        if re.search(r"_create(_\w+)?$", name) or name.startswith("pocketfft_plan_"):
            text = "the new handle, or NULL (having freed everything) as described above"
        elif name.endswith("_state_bytes"):
            text = "the length of the state blob, bytes"
        elif name.endswith("_set_state"):
            text = "0 when the blob was accepted; ERR_INVAL, with nothing changed, when refused"
        elif name.endswith("_max_out"):
            text = "output capacity, in samples, that one call may need (0: as described above)"
        elif streaming and ret.strip() == "size_t":
            text = "the number of outputs written, at most out_cap"
        if text:
            extra.append(f"@return {text}")
    return extra


def _default_brief(name: str) -> str | None:
    if name.endswith("_destroy") or name == "pocketfft_destroy_plan":
        return "Frees the handle and everything it owns; NULL does nothing."
    if name.endswith("_reset"):
        return "Returns to the freshly created state; the configuration is kept."
    if name.endswith("_state_bytes"):
        return "Length of this block's state blob."
    if name.endswith("_get_state"):
        return "Writes the running state as one blob (see the blob layout above)."
    if name.endswith("_set_state"):
        return "Restores the running state from a blob; a refused blob changes nothing."
    if name.endswith("_max_out"):
        return "Output capacity hint for one call."
    return None


def _stem(name: str) -> str:
    return re.sub(r"_(cf32|cf64|ci16|ci8|real|inplace)(?=_|$)", "", name)


def _shares(first: str, name: str) -> bool:
    """A declaration below another, without a comment of its own, shares that
    one's comment when it is a variant of it (fir_create_real of fir_create,
    fft_execute_cf32 of fft_execute_cf64)."""
    return _stem(name).startswith(_stem(first)) and name.endswith("_max_out") == first.endswith("_max_out")


def _promote(text: str) -> str:
    """A comment that is only "@return X" reads as the sentence "Returns X."."""
    m = re.match(r"@return\s+(.*?)\s*$", text, re.S)
    if m and "@" not in m.group(1):
        return f"Returns {m.group(1)}. " + text
    return text


def _statement_end(lines: list[str], i: int) -> int:
    """Last line of the declaration starting at line i."""
    line = lines[i]
    if line.startswith("#define") or line.startswith("QN_API") and ";" in line:
        return i
    depth = 0
    for j in range(i, len(lines)):
        depth += lines[j].count("{") - lines[j].count("}")
        if depth <= 0 and ";" in lines[j]:
            return j
    return i


def filter_header(text: str) -> str:
    lines = text.split("\n")
    out = list(lines)
    group_open = False
    group_doc_line: int | None = None
    group_docs: dict[int, list[str]] = {}
    # A section that makes its own Doxygen group (@defgroup) gets no member
    # group from its banner.
    banners = [k for k, ln in enumerate(lines) if BANNER.match(ln)] + [len(lines)]
    own_group = {a for a, b in zip(banners, banners[1:]) if any("@defgroup" in ln for ln in lines[a:b])}
    i = 0
    first_comment = True
    while i < len(lines):
        line = lines[i]
        m = BANNER.match(line)
        if m:
            prefix = "/** @} */ " if group_open else ""
            if i in own_group:
                out[i] = prefix
                group_doc_line = None
                group_open = False
            else:
                out[i] = prefix + f"/** @name {m.group(1)}"
                group_doc_line = i
                group_docs[i] = []
                group_open = True
            i += 1
            continue
        if line.startswith("#ifdef __cplusplus") and group_open and i > len(lines) // 2:
            out[i] = "/** @} */ " + line
            group_open = False
            i += 1
            continue
        if line.lstrip().startswith("/*"):
            end = i
            while "*/" not in lines[end]:
                end += 1
            body = _comment_text(lines[i : end + 1])
            nxt = end + 1
            if first_comment:
                first_comment = False
                out[i] = "/** @file quenra.h @brief " + lines[i].lstrip()[2:].lstrip()
                i = end + 1
                continue
            if nxt < len(lines) and DECL_START.match(lines[nxt]):
                promoted = _promote(body)
                opener = "/**" if lines[i].lstrip().startswith("/**") else "/*"
                out[i] = lines[i].replace(opener, "/** " + promoted[: len(promoted) - len(body)], 1)
                i = _document_run(lines, out, nxt, body, range(i, end + 1))
            elif group_doc_line is not None:
                # A paragraph for the whole group: moved to the group's description.
                for k in range(i, end + 1):
                    out[k] = ""
                group_docs[group_doc_line].append(body)
                i = end + 1
            else:
                i = end + 1  # a section with its own group keeps such comments as comments
            continue
        if DECL_START.match(line):
            i = _document_run(lines, out, i, None)
            continue
        i += 1
    for at, paragraphs in group_docs.items():
        # The group's description goes on the line after its @name (a blank
        # line below every banner), so that line numbers stay the header's.
        joined = " @par ".join(" ".join(p.split()) for p in paragraphs)
        if joined and at + 1 < len(out) and out[at + 1].strip() == "":
            out[at + 1] = joined + " */ /** @{ */"
        else:
            out[at] += " */ /** @{ */"
    result = "\n".join(out)
    # "<block>_create" and the like are words, not HTML tags.
    result = "\n".join(ln if ln.startswith("#") else re.sub(r"<(?=[A-Za-z/])", r"\\<", ln) for ln in result.split("\n"))
    # Trailing comments on members, enumerators and macros document that item.
    result = re.sub(r"(?<=[;,\w)])(\s*)/\*(?!\*)", r"\1/**<", result)
    return result


def _document_run(lines: list[str], out: list[str], i: int, doc: str | None,
                  comment_lines: range = range(0)) -> int:
    """Declarations from line i to the next blank line or comment; returns the
    line after them."""
    first_name: str | None = None
    while i < len(lines) and DECL_START.match(lines[i]):
        end = _statement_end(lines, i)
        stmt = "\n".join(lines[i : end + 1])
        fm = FUNC.search(stmt)
        if fm:
            name, ret, params = fm.group("name"), fm.group("ret"), _params(fm.group("params"))
            if first_name is None:
                first_name = name
                own = doc
            elif doc is not None and _shares(first_name, name):
                own = doc
            else:
                own = None
            if own is None:
                brief = _default_brief(name)
                text = brief or ""
            else:
                text = _promote(own)
            if own is not doc or first_name != name:
                # Documentation not written above this very line: put it on it.
                valid = {n for _, n in params}
                text = "\n".join(
                    ln for ln in text.split("\n")
                    if not (m := re.match(r"@param\s+(\w+)", ln.strip())) or m.group(1) in valid
                )
            extra = _conventions(name, ret, params, text)
            if own is doc and first_name == name and doc is not None and comment_lines:
                # Tags meant for a variant below (its extra arguments) are not this one's.
                valid = {n for _, n in params}
                for k in comment_lines:
                    pm = re.match(r"\s*\*?\s*@param\s+(\w+)", lines[k])
                    if pm and pm.group(1) not in valid:
                        out[k] = " *" if k != comment_lines[-1] else " */"
                if extra:
                    # Conventions join the comment above, just before its end.
                    j = i - 1
                    out[j] = out[j].rstrip()[:-2].rstrip() + " " + " ".join(extra) + " */"
            elif text or extra:
                flat = " ".join(" ".join(text.split("\n")).split())
                out[i] = "/** " + flat + " " + " ".join(extra) + " */ " + out[i]
        elif first_name is None:
            first_name = ""
        elif doc is not None and stmt.startswith("#define") and "/*" not in stmt:
            # A comment above a run of macros documents each of them.
            out[i] = "/** " + " ".join(doc.split()) + " */ " + out[i]
        i = end + 1
    return i


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as fh:
        sys.stdout.write(filter_header(fh.read()))
