/*
 * Docstrings of the method table, built at compile time from the same rows
 * that build the functions: a tag row's argument and result tags, a member
 * row's kind and C type text, an array row's element types, and the call
 * form that a hand-written row carries. Each docstring starts with the
 * Python call form, says what the call returns, and ends with the line
 * "C: <what it calls or reads>". The only other docstrings are those of the
 * record pointer object type and its methods (zx_ptr.cpp).
 *
 * The names of a library function's parameters, and what an integer one
 * takes (a group of constants such as "ZQ_SEEK_*"), come from the public
 * header's @param lines: scripts/gen_py_params.py writes them into
 * zx_params.h at build time.
 */
#ifndef ZX_DOC_H
#define ZX_DOC_H

#include <array>
#include <cstddef>
#include <type_traits>

#include "zx_arrays.h"
#include "zx_call.h"
#include "zx_funcs.h"
#include "zx_members.h"

namespace zx::doc {

/* A compile-time text under construction. */
struct Buf {
    char v[4096]{};
    size_t n = 0;
    constexpr Buf &add(const char *s) {
        while (*s) {
            // Stops one byte short of the end so that at least one zero byte always follows the
            // text; a throw inside a constant evaluation fails the build with this message instead
            // of overrunning the buffer.
            if (n + 1 >= sizeof v) throw "docstring longer than its buffer";
            v[n++] = *s++;
        }
        return *this;
    }
    // Writes the decimal digits from the end of a local array: eleven bytes hold the ten digits of
    // 4294967295 plus a terminator. For 305 the loop stores '5' at index 9, '0' at 8 and '3' at 7,
    // leaving k at 7. The do-while makes 0 print as "0".
    constexpr Buf &num(uint32_t x) {
        char digits[11]{};
        int k = 10;
        do {
            digits[--k] = static_cast<char>('0' + x % 10);
            x /= 10;
        } while (x);
        return add(digits + k);
    }
};

/* The text that `Gen::build()` makes, in an array of exactly its size. */
template <class Gen>
struct Text {
    // Gen::build() runs once per Gen during compilation; its length big.n then sizes the array
    // below, so the 4096-byte working buffer is not kept in the program.
    static constexpr Buf big = Gen::build();
    // Copies only the big.n used characters; the extra element stays zero from
    // value-initialisation and terminates the string.
    static constexpr std::array<char, big.n + 1> arr = [] {
        std::array<char, big.n + 1> a{};
        for (size_t i = 0; i < big.n; ++i) a[i] = big.v[i];
        return a;
    }();
    // Points into a static constexpr array, so the pointer is valid for the whole run and can go
    // straight into a method table.
    static constexpr const char *str = arr.data();
};

/* ---- parameters of the library functions, from the header ---------------- */

/* A parameter's name, and what it takes when the header says so ("" else). */
struct Param {
    const char *name, *takes;
};

/* The parameters of library function F; `known` is false for a function
 * without a Doxygen block in include/zelox.h. */
template <auto F>
struct Params {
    // The default for any function that zx_params.h does not specialise; FnDoc refuses it with a
    // static_assert, while RowDoc just prints no parameter list.
    static constexpr bool known = false;
    static constexpr std::array<Param, 0> list{};
};
// Each ZX_PARAMS use in zx_params.h specialises Params for one function pointer, with n the number
// of {name, takes} pairs that follow.
#define ZX_PARAMS(fn, n, ...)                                                                                          \
    template <>                                                                                                        \
    struct Params<&fn> {                                                                                               \
        static constexpr bool known = true;                                                                            \
        static constexpr std::array<Param, n> list{{__VA_ARGS__}};                                                     \
    };
#include "zx_params.h"
#undef ZX_PARAMS

// Any type other than u8, u16 and u32 is named float32.
constexpr const char *np_name(int type) {
    return type == np::u8 ? "uint8" : type == np::u16 ? "uint16" : type == np::u32 ? "uint32" : "float32";
}

/* ---- argument tags: Python form, C form, output array ------------------- */

template <class A>
struct Arg; // every tag used by a row has a specialisation (the build fails otherwise)

/* An argument whose Python form is one fixed word and whose C form is the tag's text. */
template <Str Py, Str Text>
struct Plain {
    // An empty `out` marks an argument that is not an output array; FnDoc counts only the
    // non-empty ones as arrays in the result.
    static constexpr const char *py = Py.v, *c = Text.v, *out = "";
};

template <Str Text, class T>
struct Arg<AInt<Text, T>> : Plain<"int", Text> {
    // Only the presence of `named` is tested (arg_named), not its value. add_arg then appends the
    // C text after "int" only when that text begins with 'z'.
    static constexpr bool named = true; // an enumeration's name follows the Python type
};
template <>
struct Arg<AU32> : Plain<"int", "unsigned: the low bits of an int in -2**31 .. 2**31-1 (OverflowError outside)"> {};
template <Str Text>
struct Arg<AU64<Text>> : Plain<"int", Text> {};
template <Str Text>
struct Arg<AF32<Text>> : Plain<"float", Text> {};
template <Str Text>
struct Arg<AF64<Text>> : Plain<"float", Text> {};
template <Str Text>
struct Arg<ABool<Text>> : Plain<"bool", Text> {};
template <Str Text>
struct Arg<AStr<Text>> : Plain<"bytes|None", Text> {};
template <Str Text>
struct Arg<AStrNotNull<Text>> : Plain<"bytes", Text> {};
template <Desc &D, Str Text>
struct Arg<ARec<D, Text>> {
    // The empty `py` makes add_arg print the C type without its trailing pointer, followed by
    // "|None" because or_none is true.
    static constexpr const char *py = "", *c = Text.v, *out = ""; // the record's C type, or None
    static constexpr bool or_none = true;
};
template <>
struct Arg<ADev> : Plain<"dev_t|None", "zelox_dev_t *"> {};
template <Desc &D, Str Text>
struct Arg<ARecNotNull<D, Text>> {
    static constexpr const char *py = "", *c = Text.v, *out = ""; // the record's C type
    static constexpr bool or_none = false;
};
template <bool Required>
struct Arg<ADevOpen<Required>> {
    static constexpr const char *py = Required ? "open dev_t" : "open dev_t|None", *c = "zelox_dev_t *", *out = "";
};
template <Str Text>
struct Arg<AWBuf<Text>> : Plain<"writable buffer", Text> {};
template <Str Text>
struct Arg<ARBuf<Text>> : Plain<"bytes-like", Text> {};
template <Str Text>
struct Arg<AWBuf1<Text>> : Plain<"writable buffer", Text> {};
/* The Python argument is the count: named after the C count parameter. */
template <int Type, class T>
struct Arg<AOut<Type, T>> {
    // The non-empty `out` makes this an output array in the result. named_by 1 takes the Python
    // argument's name from the second of the two C parameters the tag fills: at position 3 the
    // name is P::list[4].
    static constexpr const char *py = "int", *c = "(pointer, element count) of a new array", *out = np_name(Type);
    static constexpr int named_by = 1;
};
template <int Type, class T>
struct Arg<AIn1<Type, T>> {
    // As in np_name, any type other than u8, u16 and u32 is described as float32.
    static constexpr const char *py = Type == np::u8    ? "uint8 array"
                                      : Type == np::u16 ? "uint16 array"
                                      : Type == np::u32 ? "uint32 array"
                                                        : "float32 array",
                                *c = "(pointer, element count)", *out = "";
};
template <int Type, class T>
struct Arg<AIn2<Type, T>> {
    // Only u16 is told apart here; every other type reads as float32.
    static constexpr const char *py = Type == np::u16 ? "2-D uint16 array" : "2-D float32 array",
                                *c = "(pointer, rows, columns)", *out = "";
};
template <int Type, class T>
struct Arg<AInplace2<Type, T>> {
    static constexpr const char *py = Type == np::u16 ? "2-D uint16 array (written)" : "2-D float32 array (written)",
                                *c = "(pointer, rows, columns), no copy", *out = "";
};
template <>
struct Arg<AIntOut> : Plain<"int * (zq_i32_p element pointer)|None", "int *"> {};
template <>
struct Arg<ANameOut> : Plain<"writable buffer|None", "char *"> {};

/* ---- result tags -------------------------------------------------------- */

template <class R>
struct Res;
template <>
struct Res<RNone> {
    static constexpr const char *py = "None";
    static constexpr bool checked = false;
};
template <>
struct Res<RInt> {
    static constexpr const char *py = "int";
    static constexpr bool checked = false;
};
template <>
struct Res<RBool> {
    static constexpr const char *py = "bool";
    static constexpr bool checked = false;
};
template <>
struct Res<RStr> {
    static constexpr const char *py = "bytes|None";
    static constexpr bool checked = false;
};
template <Desc &D>
struct Res<RRec<D>> {
    static constexpr const char *py = "record (not owned)|None";
    static constexpr bool checked = false;
};
// This specialisation is more specific than the RRec<D> one above, so the device record shows as
// "dev_t" rather than as a generic record.
template <>
struct Res<RRec<D_dev_t>> {
    static constexpr const char *py = "dev_t (not owned)|None";
    static constexpr bool checked = false;
};
// Keeps the wrapped result's Python form and adds the text of what is refused before the call,
// which FnDoc prints on its own line.
template <class R, class Check>
struct Res<Checked<R, Check>> {
    static constexpr const char *py = Res<R>::py;
    static constexpr bool checked = true;
    static constexpr const char *check = Check::doc;
};
// Inherits everything from Res<R>, so Noted<Checked<...>> has both a check and a note, and FnDoc
// prints both.
template <class R, Str Text>
struct Res<Noted<R, Text>> : Res<R> {
    static constexpr const char *note = Text.v;
};

/* The row's check text (Checked) and its note (Noted), or "". */
template <class R>
constexpr const char *res_check() {
    // The requires expression tests only whether the member exists, so result tags without a check
    // give "" rather than a compile error.
    if constexpr (requires { Res<R>::check; })
        return Res<R>::check;
    else
        return "";
}
template <class R>
constexpr const char *res_note() {
    if constexpr (requires { Res<R>::note; })
        return Res<R>::note;
    else
        return "";
}

/* ---- tag rows ------------------------------------------------------------ */

template <class A>
constexpr bool arg_named() {
    // Takes the Arg<> specialisation itself (FnDoc passes Arg<A>), unlike the two helpers below,
    // which take the tag and wrap it themselves.
    if constexpr (requires { A::named; })
        return true;
    else
        return false;
}
template <class A>
constexpr bool arg_or_none() {
    if constexpr (requires { Arg<A>::or_none; })
        return Arg<A>::or_none;
    else
        return false;
}
/* Which of the C parameters an argument fills names the Python argument. */
template <class A>
constexpr int arg_named_by() {
    // 0 means the first of the C parameters the tag fills names the Python argument.
    if constexpr (requires { Arg<A>::named_by; })
        return Arg<A>::named_by;
    else
        return 0;
}

/* The header's names of `width` parameters from position `pos` (0-based),
 * and for a single one what it takes: "origin (ZQ_SEEK_*)". */
template <class P>
constexpr void add_params(Buf &b, size_t pos, int width) {
    // pos is the sum of the widths of the earlier tags, so pos + k walks this tag's own slice of
    // the header list.
    for (int k = 0; k < width; ++k) {
        if (k) b.add(", ");
        b.add(P::list[pos + static_cast<size_t>(k)].name);
    }
    // The "takes" text is shown only for a tag that fills one parameter; a two-parameter slice
    // such as "data, count" gets no parenthesis.
    if (width == 1 && P::list[pos].takes[0]) b.add(" (").add(P::list[pos].takes).add(")");
}

/* Python form of one argument: its Python type; a record as its C type
 * without the pointer ("zelox_frame_info_t|None"); an enumeration's name
 * after "int". */
constexpr void add_arg(Buf &b, const char *py, const char *c, bool named, bool or_none) {
    // A fixed Python word is printed as it is; C text is appended only to named tags whose text
    // starts with 'z'.
    if (py[0]) {
        b.add(py);
        if (named && c[0] == 'z') b.add(" ").add(c);
        return;
    }
    size_t n = 0;
    while (c[n]) ++n;
    // " const *" is tried first because " *" also matches its end and would leave " const" behind.
    // "zelox_frame_info_t const *" becomes "zelox_frame_info_t", and text with neither ending is
    // printed whole.
    const char *tails[] = {" const *", " *"};
    for (const char *t : tails) {
        size_t m = 0;
        while (t[m]) ++m;
        bool match = n >= m;
        for (size_t i = 0; match && i < m; ++i) match = c[n - m + i] == t[i];
        if (match) {
            n -= m;
            break;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // Copies one character at a time because add takes only zero-terminated text.
        const char one[2] = {c[i], 0};
        b.add(one);
    }
    if (or_none) b.add("|None");
}

// True only when both strings are equal up to and including their terminators, so a prefix does
// not match.
constexpr bool same(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

/* Whether the library function returns a value (that an RNone row drops). */
template <class F>
constexpr bool returns_value = false;
// The partial specialisation matches only function pointer types; any other type keeps the false
// default.
template <class Ret, class... P>
constexpr bool returns_value<Ret (*)(P...)> = !std::is_void_v<Ret>;

/* P: the library function's parameters (Params). */
template <Str Name, Str Lib, bool LibReturns, class P, class R, class... A>
struct FnDoc {
    // Both asserts run when a row instantiates FnDoc. The second makes every pos + by index below
    // fall inside P::list, because the widths of all the tags add up to the header's parameter
    // count.
    static_assert(P::known, "the library function of a tag row has a Doxygen block in include/zelox.h");
    static_assert(P::list.size() == (0 + ... + A::width), "the header names every C parameter the tags fill");
    static constexpr Buf build() {
        Buf b;
        b.add(Name.v).add("(");
        // Each array gets a trailing sentinel so that it has at least one element even for a row
        // with no arguments; C++ forbids zero-length arrays. The loops stop at n and never read
        // the sentinel.
        const char *py[] = {Arg<A>::py..., ""};
        const char *c[] = {Arg<A>::c..., ""};
        const char *out[] = {Arg<A>::out..., ""};
        const bool named[] = {arg_named<Arg<A>>()..., false};
        const bool or_none[] = {arg_or_none<A>()..., false};
        const int width[] = {A::width..., 0};
        const int by[] = {arg_named_by<A>()..., 0};
        constexpr size_t n = sizeof...(A);
        int nouts = 0;
        // pos advances by this tag's width after the body runs, so the next argument starts at the
        // first C parameter this one did not fill.
        for (size_t i = 0, pos = 0; i < n; pos += static_cast<size_t>(width[i]), ++i) {
            if (i) b.add(", ");
            b.add(P::list[pos + static_cast<size_t>(by[i])].name).add(": ");
            add_arg(b, py[i], c[i], named[i], or_none[i]);
            nouts += out[i][0] != 0;
        }
        b.add(") -> ");
        // A None result is recognised by its first two letters; only RNone's "None" starts that
        // way among the result texts here.
        const bool none = Res<R>::py[0] == 'N' && Res<R>::py[1] == 'o';
        // There are three result forms. With no output arrays the result type is shown alone. A
        // None result with exactly one output shows just that array, e.g. "uint8 array". Otherwise
        // a list is shown: an int result with a u8 output gives "[int, uint8 array]". `first`
        // starts as `none`, so a comma follows the result type only when the type is printed.
        if (nouts == 0) {
            b.add(Res<R>::py);
        } else if (none && nouts == 1) {
            for (size_t i = 0; i < n; ++i)
                if (out[i][0]) b.add(out[i]).add(" array");
        } else {
            b.add("[");
            if (!none) b.add(Res<R>::py);
            bool first = none;
            for (size_t i = 0; i < n; ++i)
                if (out[i][0]) {
                    if (!first) b.add(", ");
                    first = false;
                    b.add(out[i]).add(" array");
                }
            b.add("]");
        }
        b.add("\n\nArguments as C parameters (names as in include/zelox.h): ");
        // A row with no tags still gets a complete sentence ("none.").
        if (n == 0) b.add("none");
        for (size_t i = 0, pos = 0; i < n; pos += static_cast<size_t>(width[i]), ++i) {
            if (i) b.add("; ");
            add_params<P>(b, pos, width[i]);
            b.add(": ").add(c[i]);
        }
        b.add(".\n");
        if (nouts)
            b.add("Each count makes a new, uninitialised array of that many elements, which the result carries; "
                  "the library writes only the elements it produces, and those past them hold arbitrary values; "
                  "after a failed call (result <= 0 or False) the arrays are zero-filled.\n");
        // Only Checked results (or Noted ones wrapping them) print this line.
        if (Res<R>::checked) b.add("Refused before the call: ").add(res_check<R>()).add("\n");
        if (res_note<R>()[0]) b.add(res_note<R>()).add("\n");
        b.add("An argument that does not convert or is refused raises TypeError, ValueError or OverflowError "
              "and the library is not called");
        // Devices are detected by exact C text; ADev and ADevOpen both carry "zelox_dev_t *", so
        // either adds the freed-handle sentence.
        bool dev = false;
        for (size_t i = 0; i < n; ++i) dev = dev || same(c[i], "zelox_dev_t *");
        b.add(dev ? "; so does a device handle already freed by dev_close or delete_dev_t (TypeError).\n" : ".\n");
        // LibReturns matters only for a None result. A non-None result gets the failure sentence,
        // and a None result of a void function gets neither sentence.
        if (!none)
            b.add("A library failure raises nothing: it shows in the result. ");
        else if (LibReturns)
            b.add("The library's result is dropped: the call returns None whether or not it worked. ");
        // Every tag-row docstring ends with this "C:" line naming the library function.
        b.add("The interpreter lock is released during the call.\n\nC: ").add(Lib.v).add(" (include/zelox.h)");
        return b;
    }
};

/* ---- hand-written rows -------------------------------------------------- */

/* P: the parameters of the library function (none for one the header does
 * not document), listed by their header names. */
template <Str Form, Str Returns, Str Lib, class P>
struct RowDoc {
    static constexpr Buf build() {
        Buf b;
        b.add(Form.v).add(" -> ").add(Returns.v);
        // Parameters are listed one by one (width 1), so each can show what it takes. An
        // undocumented or parameterless function goes straight to the "C:" line, which here has no
        // "(include/zelox.h)".
        if constexpr (P::known && P::list.size() > 0) {
            b.add("\n\nC parameters (names as in include/zelox.h): ");
            for (size_t i = 0; i < P::list.size(); ++i) {
                if (i) b.add("; ");
                add_params<P>(b, i, 1);
            }
            b.add(".");
        }
        b.add("\n\nC: ").add(Lib.v);
        return b;
    }
};

/* ---- member rows --------------------------------------------------------- */

constexpr const char *kind_get(Kind k) {
    // Getters report the Python type read. u32 warns that the 32 bits come back as a signed value;
    // the final "" covers a value outside the listed enumerators.
    switch (k) {
    case Kind::u8:
    case Kind::u16: return "int";
    case Kind::u32: return "int (32 bits read as signed)";
    case Kind::i16:
    case Kind::i32:
    case Kind::enm: return "int";
    case Kind::u64: return "int (unsigned)";
    case Kind::boolean: return "bool";
    case Kind::f32: return "float";
    case Kind::chars: return "bytes (up to the first zero byte)";
    case Kind::cstr: return "bytes|None";
    case Kind::voidp: return "void * object|None";
    case Kind::tptr: return "element pointer object|None";
    case Kind::callback: return "callback pointer object|None";
    case Kind::u8arr: return "bytes (up to the first zero byte)";
    case Kind::u32arr: return "list of int (unsigned)";
    case Kind::earr: return "element pointer view into the record";
    case Kind::rec:
    case Kind::nested: return "record view into the record (valid while the record lives)";
    }
    return "";
}

// Describes what member_set accepts, including the out-of-range behaviour: unsigned kinds keep
// only the low bits, while signed kinds raise OverflowError.
constexpr const char *kind_set(Kind k) {
    switch (k) {
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
        return "an int in -2**31 .. 2**31-1 (OverflowError outside) whose low bits are stored, with no test "
               "against the member's width (256 stores 0 in a uint8_t, -1 stores 255)";
    case Kind::i16: return "an int in -32768 .. 32767 (OverflowError outside)";
    case Kind::i32: return "an int in -2**31 .. 2**31-1 (OverflowError outside)";
    case Kind::enm: return "an int in -2**31 .. 2**31-1 (OverflowError outside; not only the enumeration's values)";
    case Kind::u64: return "an int 0 .. 2**64-1 (OverflowError outside)";
    case Kind::boolean: return "True or False";
    case Kind::f32: return "a float or int";
    case Kind::chars: return "bytes shorter than the array (None clears it)";
    case Kind::cstr: return "bytes (a new copy is stored; the old string is not freed) or None";
    case Kind::voidp: return "any record pointer object or None (its ownership is given up)";
    case Kind::tptr: return "an element pointer object or None (its ownership is given up)";
    case Kind::callback: return "a C callback pointer object or None (not a Python callable)";
    case Kind::u8arr: return "bytes of at least the array's length";
    case Kind::u32arr:
    // Both array kinds return "" because MemberDoc sends their setters to array_set_text before it
    // would ever call kind_set.
    case Kind::earr: return ""; // ArraySetDoc
    case Kind::rec: return "a record of the member's type, copied whole";
    // A nested member gets no setter text here.
    case Kind::nested: return "";
    }
    return "";
}

/* The typed array whose element pointer an array member's setter takes, by
 * the element type that starts the member's C type text ("uint32_t [14]"),
 * and whether the array itself is taken too (the two equivalences
 * ptr_init_types sets in zx_ptr.cpp). */
struct ElemSource {
    const char *elem, *array;
    bool array_itself;
};
// Lookup compares each element name with the start of the member's C text, so the order of entries
// does not decide a match. Only float and double also accept the array itself.
constexpr ElemSource kElemSources[] = {
    {"uint8_t", "zq_u8_p", false},   {"uint16_t", "zq_u16_p", false}, {"uint32_t", "zq_u32_p", false},
    {"uint64_t", "zq_u64_p", false}, {"int8_t", "zq_i8_p", false},    {"int16_t", "zq_i16_p", false},
    {"int32_t", "zq_i32_p", false},  {"int64_t", "zq_i64_p", false},  {"float", "zq_f32_p", true},
    {"double", "zq_f64_p", true},
};
// "uint32_t [14]" matches the uint32_t entry: the name ends where the text has a space. "int8_t"
// cannot match "uint8_t [4]" because the first characters differ.
constexpr const ElemSource &elem_source(const char *ctext) {
    for (const ElemSource &e : kElemSources) {
        size_t i = 0;
        while (e.elem[i] && e.elem[i] == ctext[i]) i++;
        if (!e.elem[i] && ctext[i] == ' ') return e;
    }
    // Reached during constant evaluation, the throw fails the build for an element type that has
    // no typed array.
    throw "array member of an element type without a typed array";
}

/* What an array member's setter takes, as member_set checks it: an element
 * pointer of the member's element type (a shorter one of known length is
 * refused), the typed array itself only where the pointer type accepts it. */
constexpr void array_set_text(Buf &b, const Member &m) {
    // For member `a` of "uint32_t [14]" this begins "Copies 14 elements into member a (uint32_t
    // [14]) from a 'uint32_t *' element pointer: zq_u32_p_cast(arr) of a zq_u32_p arr of at least
    // 14 elements".
    const ElemSource &e = elem_source(m.ctext);
    b.add("Copies ").num(m.n).add(" elements into member ").add(m.name).add(" (").add(m.ctext).add(") from a '");
    b.add(e.elem).add(" *' element pointer: ").add(e.array).add("_cast(arr) of a ").add(e.array);
    b.add(" arr of at least ").num(m.n).add(" elements");
    if (e.array_itself) b.add(", or that arr itself");
    b.add(". A shorter one raises ValueError (an element pointer whose length the module does not know is read as ");
    b.num(m.n).add(" elements); ");
    // Where the typed array is not accepted, it joins the list of values that raise TypeError.
    if (!e.array_itself) b.add("the arr itself or ");
    b.add("a list raises TypeError, and None ValueError.");
}

template <const Member &M, Str Record, bool Setter>
struct MemberDoc {
    static constexpr Buf build() {
        Buf b;
        // Array members need their own setter text, which names the element pointer type and the
        // required length; getters of these kinds still take the common path below.
        if (Setter && (M.kind == Kind::u32arr || M.kind == Kind::earr)) {
            b.add(M.set_name).add("(record, value) -> None\n\n");
            array_set_text(b, M);
            b.add("\n\nC: ").add(Record.v).add(".").add(M.name);
            return b;
        }
        // Getter and setter docstrings share the member name, C type and "C:" tail; only the call
        // form and the first verb differ.
        if (Setter) {
            b.add(M.set_name).add("(record, value) -> None\n\nStores ").add(kind_set(M.kind)).add(" in member ");
        } else {
            b.add(M.get_name).add("(record) -> ").add(kind_get(M.kind)).add("\n\nReads member ");
        }
        b.add(M.name).add(" (").add(M.ctext).add(").\n\nC: ").add(Record.v).add(".").add(M.name);
        return b;
    }
};

/* ---- record classes ------------------------------------------------------ */

enum class ClassFn { new_, delete_, reg, init };

template <Str Cls, Str Record, ClassFn F>
struct ClassDoc {
    static constexpr Buf build() {
        Buf b;
        // F is a template parameter, so each instantiation builds only one of these texts.
        switch (F) {
        case ClassFn::new_:
            b.add("new_")
                .add(Cls.v)
                .add("() -> owning record pointer object|None\n\n"
                     "Allocates one zeroed record (None when out of memory), owned by the object returned; "
                     "delete_")
                .add(Cls.v)
                .add("() frees it. The object's death frees it only once a class whose __swig_destroy__ is "
                     "delete_")
                .add(Cls.v)
                .add(" has been registered with ")
                .add(Cls.v)
                .add("_swigregister(); until then the death frees nothing and prints \"_zelox: memory leak "
                     "of type '...': no destructor found.\" on standard output.");
            break;
        case ClassFn::delete_:
            b.add("delete_").add(Cls.v).add("(record|None) -> None\n\n"
                                            "Frees a record the module allocated and its object owns; frees "
                                            "nothing for a view or a library record. ");
            // Compares Cls with "dev_t" character by character, including the terminator at index
            // 5, so a longer name starting with "dev_t" takes the general branch.
            if (Cls.v[0] == 'd' && Cls.v[1] == 'e' && Cls.v[2] == 'v' && Cls.v[3] == '_' && Cls.v[4] == 't' &&
                !Cls.v[5])
                b.add("A handle that holds an open device is kept (ResourceWarning); one that a call on another "
                      "thread still uses is freed when that call returns.");
            else
                b.add("RuntimeError while a call that has not returned uses the record, once that call has "
                      "converted its arguments: a delete_ that one of its conversions runs (an argument's "
                      "__index__) frees the record, and that call then raises TypeError.");
            break;
        case ClassFn::reg:
            b.add(Cls.v).add("_swigregister(cls) -> None\n\n"
                             "Records the class of this record type: results of the type come back as "
                             "instances of it. The class's __swig_destroy__ (when it has one) becomes the "
                             "destructor that an owning object of the type calls when it dies; without it "
                             "owning objects free nothing when they die.");
            break;
        case ClassFn::init:
            b.add(Cls.v).add("_swiginit(instance, record) -> None\n\n"
                             "Attaches a record pointer object to an instance as its \"this\".");
            break;
        }
        b.add("\n\nC: ").add(Record.v);
        return b;
    }
};

/* ---- typed arrays -------------------------------------------------------- */

enum class ArrayFn { new_, delete_, get, set, cast, from };

template <Str Cls, Str Elem, Str Ptr, ArrayFn F>
struct ArrayDoc {
    static constexpr Buf build() {
        Buf b;
        switch (F) {
        case ArrayFn::new_:
            b.add("new_")
                .add(Cls.v)
                .add("(n: int) -> owning ")
                .add(Cls.v)
                .add(" object|None\n\nAllocates n zeroed ")
                .add(Elem.v)
                .add(" elements (None when out of memory), owned by the object returned; delete_")
                .add(Cls.v)
                .add("() frees them. The object's death frees them only once a class whose __swig_destroy__ "
                     "is delete_")
                .add(Cls.v)
                .add(" has been registered with ")
                .add(Cls.v)
                .add("_swigregister(); until then the death frees nothing and prints \"_zelox: memory leak "
                     "of type '...': no destructor found.\" on standard output.");
            break;
        case ArrayFn::delete_:
            b.add("delete_").add(Cls.v).add(
                "(array|None) -> None\n\nFrees the block when the object owns it; frees nothing for an "
                "array that does not own its block. RuntimeError while a call that has not returned "
                "uses the block, once that call has converted its arguments: a delete_ that one of its "
                "conversions runs (an argument's __index__) frees the block, and that call then raises "
                "TypeError.");
            break;
        case ArrayFn::get:
            // The three underscores come from the class name, a separating underscore and
            // "__getitem__".
            b.add(Cls.v).add("___getitem__(array, i: int) -> number\n\nReads element i (IndexError past a known "
                             "length).");
            break;
        case ArrayFn::set:
            b.add(Cls.v).add("___setitem__(array, i: int, value) -> None\n\nStores value as element i "
                             "(IndexError past a known length).");
            break;
        case ArrayFn::cast:
            b.add(Cls.v)
                .add("_cast(array) -> ")
                .add(Ptr.v)
                .add(" object\n\nThe address of element 0, for pointer "
                     "parameters and array members.");
            break;
        case ArrayFn::from:
            b.add(Cls.v)
                .add("_frompointer(")
                .add(Ptr.v)
                .add(" object) -> ")
                .add(Cls.v)
                .add(" object\n\nA non-owning array over the same memory.");
            break;
        }
        // Every typed-array docstring ends with the element type as a C array of n elements.
        b.add("\n\nC: ").add(Elem.v).add("[n]");
        return b;
    }
};

} // namespace zx::doc

// Variadic so that a template argument list containing commas passes through as one argument; the
// expansion is the compile-time docstring pointer.
#define ZX_DOC(...) ::zx::doc::Text<__VA_ARGS__>::str

#endif /* ZX_DOC_H */
