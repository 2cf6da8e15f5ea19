"""The module's rows and constants against the hand-written golden lists."""
import re
import types

import pytest

import golden


def module_rows(z):
    """Built-in functions of the module, in method-table order."""
    return [n for n, v in vars(z).items() if isinstance(v, types.BuiltinFunctionType)]


def test_golden_lists_are_consistent():
    rows = [r for g in golden.groups().values() for r in g]
    names = [n for n, _ in rows]
    assert len(names) == len(set(names)) == 783
    kinds = [k for _, k in rows]
    assert (kinds.count("N"), kinds.count("O"), kinds.count("V")) == (51, 394, 338)
    assert len(golden.CONSTANTS) == 211
    assert golden.PENDING <= set(golden.groups())


def test_every_row_is_known_and_every_finished_group_is_complete(z):
    expected = {n: (g, k) for g, rows in golden.groups().items() for n, k in rows}
    present = module_rows(z)
    unknown = [n for n in present if n not in expected]
    assert unknown == []
    missing = [n for n, (g, _) in expected.items() if g not in golden.PENDING and n not in present]
    assert missing == []
    if not golden.PENDING:
        assert len(present) == 783


def test_calling_kinds_by_the_count_texts(z):
    expected = {n: k for rows in golden.groups().values() for n, k in rows}
    for name in module_rows(z):
        f = getattr(z, name)
        kind = expected[name]
        if kind == "N":
            with pytest.raises(TypeError, match=r"^_zelox\.%s\(\) takes no arguments \(1 given\)$" % name):
                f(None)
        elif kind == "O":
            with pytest.raises(TypeError, match=r"^_zelox\.%s\(\) takes exactly one argument \(0 given\)$" % name):
                f()
        else:
            with pytest.raises(TypeError) as e:
                f()
            text = str(e.value)
            if name.endswith("_swiginit"):
                assert text == "swiginit expected 2 arguments, got 0"
            elif name.startswith("cap_set_callback_on_"):
                assert text.startswith("Wrong number or type of arguments for overloaded function")
            else:
                assert re.match(r"^%s expected \d+ arguments, got 0$" % name, text), text
        with pytest.raises(TypeError, match="keyword"):
            f(x=1)


def test_setter_and_accessor_counts(z):
    with pytest.raises(TypeError, match=r"^zq_u8_p___getitem__ expected 2 arguments, got 3$"):
        z.zq_u8_p___getitem__(None, 0, 0)
    with pytest.raises(TypeError, match=r"^zq_u8_p___setitem__ expected 3 arguments, got 2$"):
        z.zq_u8_p___setitem__(None, 0)
    for name in module_rows(z):
        if name.endswith("_set") and not name.startswith("path_") and not name.startswith("cmap_palette"):
            with pytest.raises(TypeError, match=r"^%s expected 2 arguments, got 1$" % name):
                getattr(z, name)(None)


def test_table_order(z):
    present = module_rows(z)
    assert present[:2] == ["SWIG_PyInstanceMethod_New", "SWIG_PyStaticMethod_New"]
    arrays = [pat % a for a in golden.ARRAYS for pat, _ in golden.ARRAY_ROWS]
    assert present[2:2 + len(arrays)] == arrays
    # a complete class stands together: members in record order (setter
    # before getter), then new_, delete_, _swigregister, _swiginit
    for cls, members in golden.CLASSES:
        rows = [n for n, _ in golden.class_rows(cls, members)]
        if all(r in present for r in rows):
            i = present.index(rows[0])
            assert present[i:i + len(rows)] == rows, cls
    # the device information block: after cap_cfg_t, before init
    info = ["dev_info_t", "dev_info_t_calib", "dev_info_t_chip", "dev_info_t_cap", "dev_info_t_ver",
            "dev_info_t_id", "dev_info_t_desc"]
    block = [n for c in info for n, _ in golden.class_rows(c, dict(golden.CLASSES)[c])]
    if all(r in present for r in block):
        i = present.index(block[0])
        assert present[i:i + len(block)] == block
        assert present[i - 1] == "cap_cfg_t_swiginit" and present[i + len(block)] == "init"
    # capability, region of interest and lens parameters: len_param_t, param_roi_t, cap
    order = [c for c in ("len_param_t", "param_roi_t", "cap") if "new_" + c in present]
    assert order == sorted(order, key=lambda c: present.index("new_" + c))


def test_constants(z):
    names = [n for n, v in vars(z).items() if not n.startswith("__") and not callable(v)]
    assert names == [n for n, _ in golden.CONSTANTS]
    for name, value in golden.CONSTANTS:
        got = getattr(z, name)
        assert type(got) is type(value) and got == value, name
    assert z.ZELOX_FILTER_ID_MEDIAN == z.ZELOX_FILTER_ID_DEPTH_FILTER == 2


def test_swig_method_wrappers(z):
    m = z.SWIG_PyInstanceMethod_New(z.dev_t_serial_get)
    s = z.SWIG_PyStaticMethod_New(z.dev_t_serial_get)

    class Dev:
        serial = m
        serial_s = s

    d = Dev()
    d.this = z.new_dev_t()
    z.dev_t_serial_set(d, b"abc")
    assert d.serial() == b"abc" and Dev.serial_s(d) == b"abc"
    # the re-created function behaves as the original, with the module as its self
    assert m.__func__ is not z.dev_t_serial_get and m.__func__.__self__ is z
    assert m.__func__.__name__ == "dev_t_serial_get"
    # anything else is wrapped as it is
    f = lambda x: x  # noqa: E731
    assert z.SWIG_PyStaticMethod_New(f).__func__ is f
    z.delete_dev_t(d.this)
