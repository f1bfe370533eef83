// One embedded interpreter for the whole test binary. The main thread keeps the GIL from start
// to finish, so tests call the binding's helpers exactly as a method body would.
#include <Python.h>
#include <gtest/gtest.h>

namespace {

class PythonEnvironment : public ::testing::Environment {
public:
    // No signal handlers: gtest and the sanitizers keep theirs.
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { ASSERT_EQ(Py_FinalizeEx(), 0); }
};

::testing::Environment* const kPython =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace
