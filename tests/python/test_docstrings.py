"""Every function of the module documents itself: its call form, what it
returns and the C function (or C record member, or C element type) behind
it, checked against the public header rather than against the table."""
import os
import pydoc
import re

import pytest

import golden

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "zelox.h")
with open(HEADER, encoding="utf-8") as _f:
    HEADER_TEXT = _f.read()
# Exported functions, and every record/union type name with the members declared in its body.
EXPORTED = set(re.findall(r"ZELOX_API\b[^;(]*?\b(\w+)\s*\(", HEADER_TEXT))
C_ELEMENTS = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t", "float",
              "double"}

ROWS = [(name, group) for group, rows in golden.groups().items() for name, _ in rows]


def record_members(ctype):
    """Member names declared in the body of the C record called `ctype`
    (a typedef name, or `struct <tag>`), from the header text; members of
    an unnamed nested struct count as the record's own."""
    tag = ctype.split()[-1]
    for m in re.finditer(r"\b(?:struct|union)\s+(\w*)\s*\{", HEADER_TEXT):
        depth, i = 1, m.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(HEADER_TEXT[i], 0)
            i += 1
        name = re.match(r"\s*(?:ZELOX_PACKED\s*)?(\w*)", HEADER_TEXT[i:]).group(1)
        if tag in (m.group(1), name):
            body = re.sub(r"/\*.*?\*/", "", HEADER_TEXT[m.end():i - 1], flags=re.S)
            return set(re.findall(r"(\w+)\s*(?:\[[^\]]*\])?\s*;", body))
    return None


@pytest.mark.parametrize("name,group", ROWS, ids=[n for n, _ in ROWS])
def test_every_function_documents_its_form_result_and_c_side(z, name, group):
    doc = getattr(z, name).__doc__
    assert doc, name
    first = doc.splitlines()[0]
    assert first.startswith(name + "(") and " -> " in first, first
    c_lines = [ln[3:] for ln in doc.splitlines() if ln.startswith("C: ")]
    assert len(c_lines) == 1, doc
    c = c_lines[0].split(" (")[0]
    if group == "SWIG":
        assert c == name[len("SWIG_"):]
    elif group in golden.FUNCTIONS:
        # A module function calls the library function of its own name.
        assert c in EXPORTED and c in ("zelox_" + name, name), c
    elif group in golden.ARRAYS:
        assert c.endswith("[n]") and c[:-3] in C_ELEMENTS, c
    else:
        ctype, _, member = c.partition(".")
        if not ctype.startswith("zelox_") and not ctype.startswith("struct zelox_"):
            pytest.fail(c)
        members = record_members(ctype)
        if members is None:
            # A nested part: its class is named after the record and the member.
            assert name.startswith(group + "_") or name.endswith(group), c
        else:
            assert not member or member in members, (c, sorted(members))
        if member:
            assert name in (f"{group}_{member}_get", f"{group}_{member}_set"), c


def test_help_shows_the_call_form_result_and_c_function(z):
    text = pydoc.render_doc(z.cap_get_frames, renderer=pydoc.plaintext)
    assert "cap_get_frames(dev_t, n: int, buffer: writable, frame_t|None) -> int" in text
    assert "C: zelox_cap_get_frames" in text
    text = pydoc.render_doc(z.frame_get_distance, renderer=pydoc.plaintext)
    assert "-> [int, float32 array]" in text and "C: zelox_frame_get_distance" in text
