"""The thin proxy layer an application puts over _zelox, for the tests.

For every record class and typed array of the module it builds a Python
class from the flat functions (properties from <cls>_<member>_get/_set,
__init__ through new_<cls> and <cls>_swiginit, __swig_destroy__ naming
delete_<cls>) and registers it with <cls>_swigregister. Registration is
process-wide and permanent: tests that need bare record pointer objects as
results run in a subprocess that never imports this module.
"""
import _zelox as z

ARRAYS = ("zq_u8_p", "zq_u16_p", "zq_u32_p", "zq_u64_p", "zq_i8_p",
          "zq_i16_p", "zq_i32_p", "zq_i64_p", "zq_f32_p", "zq_f64_p")

classes = {}


def class_names():
    return sorted(n[:-len("_swigregister")] for n in dir(z) if n.endswith("_swigregister"))


def _owner(name, names):
    """The record class a getter or setter belongs to: the longest prefix."""
    best = None
    for c in names:
        fits = name.startswith(c + "_") and len(name) > len(c) + 1 + len("_get")
        if fits and (best is None or len(c) > len(best)):
            best = c
    return best


def members(cls, names=None):
    names = names or class_names()
    out = []
    for n in dir(z):
        if n.endswith("_get") and _owner(n, names) == cls:
            out.append(n[len(cls) + 1:-4])
    return out


def _record_class(cls, names):
    ns = {"__swig_destroy__": getattr(z, "delete_" + cls)}
    new = getattr(z, "new_" + cls)
    init = getattr(z, cls + "_swiginit")

    def __init__(self):
        init(self, new())

    ns["__init__"] = __init__
    ns["thisown"] = property(lambda s: s.this.own(), lambda s, v: s.this.own(v))
    for m in members(cls, names):
        get = getattr(z, "%s_%s_get" % (cls, m))
        set_ = getattr(z, "%s_%s_set" % (cls, m), None)
        ns[m] = property(
            (lambda g: lambda s: g(s))(get),
            None if set_ is None else (lambda f: lambda s, v: f(s, v))(set_))
    ns["__repr__"] = lambda s: "<%s proxy of %r>" % (cls, s.this)
    return type(cls, (object,), ns)


def _array_class(cls):
    f = {k: getattr(z, k % cls) for k in (
        "new_%s", "delete_%s", "%s___getitem__", "%s___setitem__", "%s_cast",
        "%s_frompointer", "%s_swiginit")}

    def __init__(self, n):
        f["%s_swiginit"](self, f["new_%s"](n))

    ns = {
        "__swig_destroy__": f["delete_%s"],
        "__init__": __init__,
        "__getitem__": lambda s, i: f["%s___getitem__"](s, i),
        "__setitem__": lambda s, i, v: f["%s___setitem__"](s, i, v),
        "cast": lambda s: f["%s_cast"](s),
        "frompointer": staticmethod(f["%s_frompointer"]),
        "thisown": property(lambda s: s.this.own(), lambda s, v: s.this.own(v)),
    }
    return type(cls, (object,), ns)


def register_all():
    """Builds and registers every class the module has (once)."""
    if classes:
        return classes
    names = [c for c in class_names() if c not in ARRAYS]
    for cls in names:
        classes[cls] = _record_class(cls, names)
        getattr(z, cls + "_swigregister")(classes[cls])
    for cls in ARRAYS:
        if hasattr(z, cls + "_swigregister"):
            classes[cls] = _array_class(cls)
            getattr(z, cls + "_swigregister")(classes[cls])
    return classes
