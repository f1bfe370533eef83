// The direct node writes of a Client under unique constraints, as Python code sees them: a
// violation is a ValueError, a failure to read what the check needs is the storage RuntimeError.
// The namespace is prepared in C++ (Python cannot declare constraints yet) and then opened by a
// Client (see unique_namespace.h).
#include <gtest/gtest.h>

#include "unique_namespace.h"

namespace korvel::py {
namespace {

TEST(ClientUnique, AViolationIsAValueError) {
    check(false, R"py(
c = Client(uri)
c.upsert_node("Person", "00000000-0000-0000-0000-000000000001", {"email": "ann@x"})
try:
    c.upsert_node("Person", "00000000-0000-0000-0000-000000000002", {"email": "ann@x"})
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "Person.email = 'ann@x' already exists (unique constraint)", str(e)
)py");
}

TEST(ClientUnique, AFailedReadIsAStorageRuntimeError) {
    check(true, R"py(
c = Client(uri)
# A committed node in the memtable: the scan of Person must reconcile, so it reads the listed table.
c.upsert_node("Employee", "00000000-0000-0000-0000-000000000007", {"email": "eve@x"})
c.commit()
try:
    c.upsert_node("Person", "00000000-0000-0000-0000-000000000002", {"email": "ann@x"})
    raise AssertionError("no error")
except RuntimeError as e:
    assert str(e).startswith("korvel storage error: "), str(e)
    assert "t1.parquet" in str(e), str(e)
# Nothing was staged: a label without constraints still writes.
c.upsert_node("Robot", "00000000-0000-0000-0000-000000000003", {"email": "ann@x"})
)py");
}

}  // namespace
}  // namespace korvel::py
