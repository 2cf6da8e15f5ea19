/*
 * The method table, generated from zx_rows.def: member and array
 * definitions, the rows in order, and compile-time checks of the table
 * (row counts per calling kind, no duplicate names, member types that fit
 * their kinds). Every row's docstring is built from the row itself (zx_doc.h).
 */
#include <cstddef>
#include <utility>

#include "zx_arrays.h"
#include "zx_call.h"
#include "zx_doc.h"
#include "zx_funcs.h"
#include "zx_members.h"
#include "zx_module.h"

namespace zx {

namespace {

/* ---- pass 1: definitions ------------------------------------------------- */

#define ZX_PENDING(n0, n1, nv) constexpr int k_pending_noargs = n0, k_pending_o = n1, k_pending_varargs = nv;
/* The C function a hand-written row names in its docstring must exist. */
#define ZX_ROW(name, fn, flags, form, returns, lib) static_assert(sizeof(&lib) != 0);
// Each six name strings here are spelled the same way as the rows that passes 2 and 3 build for
// the same array, so a change to any of them must be made in all three places. The element size
// comes from sizeof(ctype), and the class and pointer descriptors are linked by address.
#define ZX_ARRAY(cls, elem, ctype, pdesc, vtext, ptext)                                                                \
    constexpr ArrayDef A_##cls{Elem::elem,          sizeof(ctype),  &D_##cls,                                          \
                               &D_##pdesc,          vtext,          ptext,                                             \
                               "new_" #cls,         "delete_" #cls, #cls "___getitem__",                               \
                               #cls "___setitem__", #cls "_cast",   #cls "_frompointer"};
// T_cls is the record type that offsetof and sizeof use for the members and that cls_new uses to
// size the allocation. N_delete_cls is a named constexpr array rather than a literal so that
// cls_delete can take it as a template argument. The static_assert keeps offsetof on
// standard-layout types, where the language defines it.
#define ZX_CLASS(cls, ctype)                                                                                           \
    using T_##cls = ctype;                                                                                             \
    constexpr char N_delete_##cls[] = "delete_" #cls;                                                                  \
    constexpr Str C_##cls{#ctype};                                                                                     \
    static_assert(std::is_standard_layout_v<T_##cls>, "record layout");
/* The member's C type, reached through `path` (the member itself, or a field inside it). */
#define ZX_MTYPE(cls, path) decltype(std::declval<T_##cls &>().path)
// The member's offset, size and element count are read from the real C type and narrowed to
// uint32_t. Through `path`, a nested field such as inner.x gets the offset of inner plus that of x
// inside it. kind_fits turns a kind that does not match the C type into a compile error instead of
// a wrong read at run time.
#define ZX_MEMBER_DEF(cls, member, path, kind, sub, ctext, guard)                                                      \
    constexpr Member M_##cls##_##member{#cls "_" #member "_get",                                                       \
                                        #cls "_" #member "_set",                                                       \
                                        #member,                                                                       \
                                        Kind::kind,                                                                    \
                                        static_cast<uint32_t>(offsetof(T_##cls, path)),                                \
                                        static_cast<uint32_t>(sizeof(ZX_MTYPE(cls, path))),                            \
                                        elements<ZX_MTYPE(cls, path)>(),                                               \
                                        &D_##cls,                                                                      \
                                        sub,                                                                           \
                                        ctext,                                                                         \
                                        guard};                                                                        \
    static_assert(kind_fits<Kind::kind, ZX_MTYPE(cls, path)>(),                                                        \
                  "member " #cls "." #member " does not have a C type of kind " #kind);
// A plain member is its own path and has no guard.
#define ZX_MEMBER(cls, member, kind, sub, ctext) ZX_MEMBER_DEF(cls, member, member, kind, sub, ctext, nullptr)
// Only here is a guard stored in the Member. Passes 2 and 3 give a guarded member the same two
// rows as a plain one.
#define ZX_MEMBER_GUARDED(cls, member, kind, sub, ctext, guard)                                                        \
    ZX_MEMBER_DEF(cls, member, member, kind, sub, ctext, guard)
// The rows and names use `member`, while offset, size and type come from `path`.
#define ZX_MEMBER_AT(cls, member, path, kind, sub, ctext) ZX_MEMBER_DEF(cls, member, path, kind, sub, ctext, nullptr)
// Pass 1 defines a read-only member like any other; it differs only in passes 2 and 3, which give
// it no setter row.
#define ZX_MEMBER_RO(cls, member, kind, sub, ctext) ZX_MEMBER_DEF(cls, member, member, kind, sub, ctext, nullptr)
// A class end and a library function define nothing in pass 1; their rows appear in passes 2 and
// 3.
#define ZX_CLASS_END(cls)
#define ZX_FN(name, lib, ...)
#include "zx_rows.def"
#undef ZX_PENDING
#undef ZX_ROW
#undef ZX_ARRAY
#undef ZX_CLASS
#undef ZX_MEMBER
#undef ZX_MEMBER_RO
#undef ZX_MEMBER_GUARDED
#undef ZX_MEMBER_AT
#undef ZX_CLASS_END
#undef ZX_FN

/* ---- pass 2: the rows ---------------------------------------------------- */

/* A tuple row's vector-call function as the table's function type. */
#define ZX_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// In this pass the pending counts produce no rows; they matter only to the checks at the end.
#define ZX_PENDING(n0, n1, nv)
// The docstring of a hand-written row is built at compile time from its form, its return text, the
// library function's name and that function's parameters. ZX_ROW_FN converts the function type
// when the row is a vector call.
#define ZX_ROW(name, fn, flags, form, returns, lib)                                                                    \
    {#name, ZX_ROW_FN(fn, flags), flags, ZX_DOC(doc::RowDoc<form, returns, #lib, doc::Params<&lib>>)},
#define ZX_ARRAY_DOC(cls, vtext, ptext, f) ZX_DOC(doc::ArrayDoc<#cls, vtext, ptext, doc::ArrayFn::f>)
// Each array gives eight rows, always in this order. The getitem, setitem and swiginit functions
// take vector-call arguments, so they are stored through ZX_FAST and called according to
// METH_FASTCALL. The two swig rows use vtext followed by "[n]" as the C type text of their
// docstrings.
#define ZX_ARRAY(cls, elem, ctype, pdesc, vtext, ptext)                                                                \
    {"new_" #cls, ArrayRows<A_##cls>::new_, METH_O, ZX_ARRAY_DOC(cls, vtext, ptext, new_)},                            \
        {"delete_" #cls, ArrayRows<A_##cls>::del, METH_O, ZX_ARRAY_DOC(cls, vtext, ptext, delete_)},                   \
        {#cls "___getitem__", ZX_FAST(ArrayRows<A_##cls>::get), METH_FASTCALL, ZX_ARRAY_DOC(cls, vtext, ptext, get)},  \
        {#cls "___setitem__", ZX_FAST(ArrayRows<A_##cls>::set), METH_FASTCALL, ZX_ARRAY_DOC(cls, vtext, ptext, set)},  \
        {#cls "_cast", ArrayRows<A_##cls>::cast, METH_O, ZX_ARRAY_DOC(cls, vtext, ptext, cast)},                       \
        {#cls "_frompointer", ArrayRows<A_##cls>::from, METH_O, ZX_ARRAY_DOC(cls, vtext, ptext, from)},                \
        {#cls "_swigregister", cls_register<D_##cls>, METH_O,                                                          \
         ZX_DOC(doc::ClassDoc<#cls, vtext "[n]", doc::ClassFn::reg>)},                                                 \
        {#cls "_swiginit", ZX_FAST(cls_swiginit<D_##cls>), METH_FASTCALL,                                              \
         ZX_DOC(doc::ClassDoc<#cls, vtext "[n]", doc::ClassFn::init>)},
#define ZX_CLASS(cls, ctype)
// The setter comes before the getter. The setter takes the object and the value as a vector call;
// the getter takes only the object (METH_O).
#define ZX_MEMBER(cls, member, kind, sub, ctext)                                                                       \
    {#cls "_" #member "_set", ZX_FAST(mset<M_##cls##_##member>), METH_FASTCALL,                                        \
     ZX_DOC(doc::MemberDoc<M_##cls##_##member, C_##cls, true>)},                                                       \
        {#cls "_" #member "_get", mget<M_##cls##_##member>, METH_O,                                                    \
         ZX_DOC(doc::MemberDoc<M_##cls##_##member, C_##cls, false>)},
#define ZX_MEMBER_GUARDED(cls, member, kind, sub, ctext, guard) ZX_MEMBER(cls, member, kind, sub, ctext)
#define ZX_MEMBER_AT(cls, member, path, kind, sub, ctext) ZX_MEMBER(cls, member, kind, sub, ctext)
// A read-only member gets only its getter row.
#define ZX_MEMBER_RO(cls, member, kind, sub, ctext)                                                                    \
    {#cls "_" #member "_get", mget<M_##cls##_##member>, METH_O,                                                        \
     ZX_DOC(doc::MemberDoc<M_##cls##_##member, C_##cls, false>)},
// Class docstrings use the C type spelling kept in C_cls by pass 1.
#define ZX_CLASS_DOC(cls, f) ZX_DOC(doc::ClassDoc<#cls, C_##cls, doc::ClassFn::f>)
// A record class gives four rows. new_ takes no arguments and allocates sizeof(T_cls) bytes for
// the record; delete_ takes the object and carries the N_delete_cls name from pass 1.
#define ZX_CLASS_END(cls)                                                                                              \
    {"new_" #cls, cls_new<D_##cls, sizeof(T_##cls)>, METH_NOARGS, ZX_CLASS_DOC(cls, new_)},                            \
        {"delete_" #cls, cls_delete<D_##cls, N_delete_##cls>, METH_O, ZX_CLASS_DOC(cls, delete_)},                     \
        {#cls "_swigregister", cls_register<D_##cls>, METH_O, ZX_CLASS_DOC(cls, reg)},                                 \
        {#cls "_swiginit", ZX_FAST(cls_swiginit<D_##cls>), METH_FASTCALL, ZX_CLASS_DOC(cls, init)},
// Both the function and the flags come from one Fn instantiation, so a row's calling kind always
// matches its function. __VA_OPT__ drops the comma when the macro gets no argument kinds after R.
#define ZX_FN(name, lib, R, ...)                                                                                       \
    {#name, Fn<#name, &lib, R __VA_OPT__(, ) __VA_ARGS__>::row(),                                                      \
     Fn<#name, &lib, R __VA_OPT__(, ) __VA_ARGS__>::flags,                                                             \
     ZX_DOC(doc::FnDoc<#name, #lib, doc::returns_value<decltype(&lib)>, doc::Params<&lib>,                             \
                       R __VA_OPT__(, ) __VA_ARGS__>)},

// Only a vector-call function has a signature other than PyCFunction, so only that case is
// reinterpreted. With if constexpr, the plain return is compiled only when F already converts to
// PyCFunction.
template <int Flags, class F>
PyCFunction row_fn(F f) noexcept {
    if constexpr (Flags == METH_FASTCALL)
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
    else
        return f;
}
#define ZX_ROW_FN(fn, flags) row_fn<flags>(fn)

// The rows follow zx_rows.def in order; callers get the count from method_rows().
const PyMethodDef kRows[] = {
#include "zx_rows.def"
};

#undef ZX_PENDING
#undef ZX_ROW
#undef ZX_ARRAY
#undef ZX_CLASS
#undef ZX_MEMBER
#undef ZX_MEMBER_RO
#undef ZX_MEMBER_GUARDED
#undef ZX_MEMBER_AT
#undef ZX_CLASS_END
#undef ZX_ARRAY_DOC
#undef ZX_CLASS_DOC
#undef ZX_FN

/* ---- pass 3: names and calling kinds, for the compile-time checks -------- */

struct RowInfo {
    // The name the row is exported under, compared by the duplicate-name check.
    const char *name;
    // The row's calling kind, the same value pass 2 put into its PyMethodDef.
    int flags;
};

// Pass 3 must give the same rows as pass 2, with the same names and kinds in the same order. A
// macro changed in one pass and not the other either fails the row-count assertion or leaves the
// checks testing rows that do not exist.
#define ZX_PENDING(n0, n1, nv)
#define ZX_ROW(name, fn, flags, form, returns, lib) {#name, flags},
#define ZX_ARRAY(cls, elem, ctype, pdesc, vtext, ptext)                                                                \
    {"new_" #cls, METH_O}, {"delete_" #cls, METH_O}, {#cls "___getitem__", METH_FASTCALL},                             \
        {#cls "___setitem__", METH_FASTCALL}, {#cls "_cast", METH_O}, {#cls "_frompointer", METH_O},                   \
        {#cls "_swigregister", METH_O}, {#cls "_swiginit", METH_FASTCALL},
#define ZX_CLASS(cls, ctype)
#define ZX_MEMBER(cls, member, kind, sub, ctext)                                                                       \
    {#cls "_" #member "_set", METH_FASTCALL}, {#cls "_" #member "_get", METH_O},
#define ZX_MEMBER_GUARDED(cls, member, kind, sub, ctext, guard) ZX_MEMBER(cls, member, kind, sub, ctext)
#define ZX_MEMBER_AT(cls, member, path, kind, sub, ctext) ZX_MEMBER(cls, member, kind, sub, ctext)
#define ZX_MEMBER_RO(cls, member, kind, sub, ctext) {#cls "_" #member "_get", METH_O},
#define ZX_CLASS_END(cls)                                                                                              \
    {"new_" #cls, METH_NOARGS}, {"delete_" #cls, METH_O}, {#cls "_swigregister", METH_O},                              \
        {#cls "_swiginit", METH_FASTCALL},
#define ZX_FN(name, lib, R, ...) {#name, Fn<#name, &lib, R __VA_OPT__(, ) __VA_ARGS__>::flags},

// Because kInfo is constexpr, every check below runs at compile time.
constexpr RowInfo kInfo[] = {
#include "zx_rows.def"
};

#undef ZX_PENDING
#undef ZX_ROW
#undef ZX_ARRAY
#undef ZX_CLASS
#undef ZX_MEMBER
#undef ZX_MEMBER_RO
#undef ZX_MEMBER_GUARDED
#undef ZX_MEMBER_AT
#undef ZX_CLASS_END
#undef ZX_FN

/* ---- checks -------------------------------------------------------------- */

constexpr size_t kNrows = sizeof(kInfo) / sizeof(kInfo[0]);
// This catches a pass that gives a different number of rows, but not two passes that give the same
// number of rows under different names.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == kNrows);

/* Tuple rows are vector calls (METH_FASTCALL) or, when hand-written, argument tuples. */
constexpr bool is_tuple_row(int flags) { return flags == METH_FASTCALL || flags == METH_VARARGS; }

// When asked for METH_FASTCALL, this counts every tuple row, both vector-call and argument-tuple
// rows. For any other kind it counts exact matches. The bool adds as 0 or 1.
constexpr int count_kind(int flags) {
    int n = 0;
    for (const RowInfo &r : kInfo) n += flags == METH_FASTCALL ? is_tuple_row(r.flags) : r.flags == flags;
    return n;
}

// This is a constexpr test of string equality. It stops at the first differing character, so
// "new_a" and "new_ab" stop at '\0' against 'b' and are not equal.
constexpr bool same_name(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Each pair i < j is compared once, so the cost grows with the square of the row count, all of it
// at compile time.
constexpr bool names_unique() {
    for (size_t i = 0; i < kNrows; ++i)
        for (size_t j = i + 1; j < kNrows; ++j)
            if (same_name(kInfo[i].name, kInfo[j].name)) return false;
    return true;
}

// Any other flag value, such as METH_VARARGS combined with METH_KEYWORDS, is refused. Without this
// check, such a row would be counted by none of the totals below.
constexpr bool kinds_known() {
    for (const RowInfo &r : kInfo)
        if (r.flags != METH_NOARGS && r.flags != METH_O && !is_tuple_row(r.flags)) return false;
    return true;
}

static_assert(kinds_known(), "every row is a no-argument, one-argument or tuple row");
static_assert(names_unique(), "two rows of the method table have the same name");
// Each total includes the pending rows declared by ZX_PENDING. A newly written row needs its
// pending count lowered by one, or the total raised.
static_assert(count_kind(METH_NOARGS) + k_pending_noargs == 51, "51 no-argument rows (written + pending)");
static_assert(count_kind(METH_O) + k_pending_o == 394, "394 one-argument rows (written + pending)");
// The pending varargs count is set against every tuple row, both vector-call and argument-tuple
// rows.
static_assert(count_kind(METH_FASTCALL) + k_pending_varargs == 338, "338 tuple rows (written + pending)");

} // namespace

// kRows has static storage, so the pointer returned stays valid for the life of the program.
const PyMethodDef *method_rows(size_t *n) noexcept {
    *n = kNrows;
    return kRows;
}

} // namespace zx
