// Asynchronous calls as an awaiter sees them: work run on the bridge through a client's call
// lane, its outcome delivered to a future of a running asyncio loop. Nothing a user can reach
// throws out of a request, so the failures of broken assumptions are made here by the work.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "py/async_bridge.h"
#include "py/pyref.h"
#include "py_test_util.h"

namespace korvel::py {
namespace {

enum Work : long { kThrowsStd, kThrowsOther, kDelivers, kDeliverRaises };

// start(work): starts one asynchronous call whose work behaves as `work` says; returns its
// future, as an asynchronous method would.
PyObject* start_call(PyObject*, PyObject* arg) {
    const long work = PyLong_AsLong(arg);
    if (work == -1 && PyErr_Occurred()) return nullptr;
    std::shared_ptr<AsyncCall> call = AsyncCall::start();
    if (!call) return nullptr;
    Ref future = call->future();
    static const std::shared_ptr<CallLane> lane = std::make_shared<CallLane>();
    lane->submit([call, work] {
        call->run([work]() -> AsyncCall::Deliver {
            if (work == kThrowsStd) throw std::logic_error("broken assumption: plan without root");
            if (work == kThrowsOther) throw 7;
            return [work]() -> Ref {
                if (work == kDeliverRaises) return fail(PyExc_ValueError, "bad value");
                return str("done");
            };
        });
    });
    return future.release();
}
PyMethodDef g_start_call{"start_call", start_call, METH_O, nullptr};

TEST(AsyncBridge, EveryOutcomeReachesTheAwaiterInternalFailuresAsTheBridgesError) {
    Ref fn = Ref::steal(PyCFunction_New(&g_start_call, nullptr));
    ASSERT_TRUE(fn) << error_text();
    Ref globals = Ref::steal(PyDict_New());
    ASSERT_TRUE(globals && PyDict_SetItemString(globals.get(), "start", fn.get()) == 0);
    Ref builtins = import("builtins");
    // The calls run one after another on one lane: a failed one must not hold up the next.
    const std::string code = R"py(
import asyncio

async def outcome(work):
    try:
        # A future left pending would hang the test: it fails by the timeout instead.
        return ("value", await asyncio.wait_for(start(work), 30))
    except Exception as e:
        return (type(e), str(e))

async def main():
    return [await outcome(w) for w in range(4)] + list(await asyncio.gather(*(outcome(w) for w in range(4))))

got = asyncio.run(main())
bridge = got[0][0]
assert bridge.__module__ == "korvel" and bridge.__name__ == "AsyncBridgeError", bridge
assert issubclass(bridge, Exception) and not issubclass(bridge, (RuntimeError, ValueError))
expected = [
    (bridge, "broken assumption: plan without root"),
    (bridge, "internal failure in korvel"),
    ("value", "done"),
    (ValueError, "bad value"),
]
assert got == expected * 2, got

# Without a running loop the call itself raises asyncio's error and starts nothing.
try:
    start(2)
    raise AssertionError("no error without a running loop")
except RuntimeError as e:
    assert "no running event loop" in str(e), e
)py";
    Ref ran = call_method(builtins.get(), "exec", {str(code).get(), globals.get()});
    EXPECT_TRUE(ran) << error_text();
}

}  // namespace
}  // namespace korvel::py
