// Client.merge_nodes under unique constraints: every row passes the checks of direct writes,
// and the rows of one call may not give one unique value to two ids. A refused row ends the
// call; the rows before it stay staged.
#include <gtest/gtest.h>

#include "unique_namespace.h"

namespace korvel::py {
namespace {

// Helpers every case uses: ids by number, and the error of a call that must fail.
const char* kPrelude = R"py(
def nid(n):
    return "00000000-0000-0000-0000-%012d" % n

def refusal(f, kind=ValueError):
    try:
        f()
    except kind as e:
        return str(e)
    raise AssertionError("no error")

c = Client(uri)
)py";

void run(const std::string& body) { check(false, std::string(kPrelude) + body); }

TEST(ClientMerge, AValueStagedByAnEarlierRowIsRefusedLater) {
    run(R"py(
rows = [{"id": nid(0), "email": "a@x"}, {"id": nid(1), "email": "b@x"},
        {"id": nid(2)}, {"id": nid(3), "email": "a@x"}, {"id": nid(4), "email": "c@x"}]
msg = refusal(lambda: c.merge_nodes("Person", rows))
assert msg == "Person.email = 'a@x' already exists (unique constraint)", msg
# Rows 0 to 2 were staged, rows 3 and 4 were not.
assert c.commit() == 3
msg = refusal(lambda: c.upsert_node("Person", nid(9), {"email": "b@x"}))
assert "already exists" in msg, msg
c.upsert_node("Person", nid(9), {"email": "c@x"})
)py");
}

TEST(ClientMerge, EqualDebugTextsOnTwoIdsRefuseTheBatch) {
    // NaN equals nothing, so only the batch's own map sees the clash.
    run(R"py(
nan = float("nan")
rows = [{"id": nid(0), "email": nan}, {"id": nid(1), "email": nan}, {"id": nid(2)}]
msg = refusal(lambda: c.merge_nodes("Person", rows))
assert msg == "Person.email = NaN appears on two ids in the same merge_nodes batch (unique constraint)", msg
assert c.commit() == 1
)py");
}

TEST(ClientMerge, WhatIsNotAClashPasses) {
    run(R"py(
rows = [
    {"id": nid(0), "email": "a@x"},
    {"id": nid(0), "email": "a@x"},          # the same id again: its own value
    {"id": nid(1), "email": None},           # nulls hold no value
    {"id": nid(2), "email": None},
    {"id": nid(3)},
    {"id": nid(4), "nick": "a@x"},           # not a unique property
    {"id": nid(5), "nick": "a@x"},
]
assert c.merge_nodes("Person", rows) == 7
# Another label declares nothing unique.
assert c.merge_nodes("Robot", [{"id": nid(6), "email": "a@x"}, {"id": nid(7), "email": "a@x"}]) == 2
assert c.commit() == 9
# Upserting a node again with the unique value it already holds is its own business.
assert c.merge_nodes("Person", [{"id": nid(0), "email": "a@x"}]) == 1
)py");
}

}  // namespace
}  // namespace korvel::py
