/*
 * The interpreter's exit and the threads it ends (zx_core.h).
 *
 * Once the interpreter finalises, a daemon thread that takes the lock back
 * is ended by the interpreter with pthread_exit: a forced unwind that begins
 * inside the interpreter and runs up the thread's stack. Python code gives
 * up the lock almost anywhere in this module (a __del__ that the cyclic
 * collector runs while a call makes an object, sys.unraisablehook writing to
 * stderr, a callable, a warning), so the unwind can begin under any of its
 * frames. The module's frames meet it through the C++ personality routine,
 * which the module's link wraps (`-Wl,--wrap=__gxx_personality_v0`; the
 * linker gives the wrapper and the routine it wraps their names), so that
 * one rule holds for every frame:
 *  - outside a library call, the first of the module's frames the unwind
 *    reaches parks the thread right there, inside the unwinder: no frame is
 *    left, no cleanup of the module runs without the lock, and no noexcept
 *    frame turns the unwind into std::terminate;
 *  - inside a library call (a fetch that runs a callable or the fetch
 *    check) the module's frames are passed without their cleanups: the
 *    library unwinds as it does for a C++ exception, letting go of its locks
 *    and of the fetch's turn, and the thread parks at the module's frame
 *    that made the call (the one holding that call's NoGil).
 */
#include "zx_core.h"

#include <unistd.h>
#include <unwind.h>

#include <cstdint>

namespace zx {

thread_local const void *t_library_call = nullptr;

void park_thread() noexcept {
    handle_turns_let_go();
    for (;;) pause();
}

void lock_back(PyThreadState *ts, bool finaliser) noexcept {
    // Inside a library call (a module call made by a callable) the thread
    // does not park here, where the library holds its locks and the fetch's
    // turn: the exit ends it in PyEval_RestoreThread, and it parks at the
    // outer call's frame once the library has let go (below).
    if (!t_library_call && exit_parks(finaliser)) park_thread();
    PyEval_RestoreThread(ts); // the exit may end the thread in here: see the top of this file
}

PyGILState_STATE lock_ensure() noexcept { return PyGILState_Ensure(); }

} // namespace zx

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class cls,
                                                _Unwind_Exception *ue, _Unwind_Context *ctx);

/* Every frame of this module that has something to run during an unwind
 * calls this first. Other unwinds go on as they always do. */
_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class cls,
                                                _Unwind_Exception *ue, _Unwind_Context *ctx) {
    if ((actions & _UA_FORCE_UNWIND) && _Py_IsFinalizing()) {
        // The stack grows down: a frame inside the library call lies below the
        // call's NoGil, whose frame's own canonical frame address lies above it.
        const void *call = zx::t_library_call;
        if (call && _Unwind_GetCFA(ctx) <= reinterpret_cast<uintptr_t>(call)) return _URC_CONTINUE_UNWIND;
        zx::park_thread();
    }
    return __real___gxx_personality_v0(version, actions, cls, ue, ctx);
}

} // extern "C"
