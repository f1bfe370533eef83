/*
 * Fixes the message and debug texts of the error types, and how errors convert on their way up. An
 * ExecError can wrap a StorageError, which can wrap a CoreError; the storage and core layers each
 * put their prefix before the inner message. The last test shows KORVEL_TRY making such a
 * conversion on the failure path. Texts are compared in full, so rewording a message means
 * changing its row here.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace storage_error;

TEST(StorageErrorText, EveryVariantShowsItsTemplate) {
    // `e` has the general error type, so each row also checks that its variant converts to
    // StorageError implicitly.
    struct Case {
        StorageError e;
        const char* text;
    };
    // Rows with two numbers use different ones, so that swapped fields show up:
    // ManifestCommitCas{3, 5} must print 3 as expected and 5 as found, and Fenced{1, 2} must print
    // 1 as the local epoch.
    const Case cases[] = {
        {ObjectStoreError::not_found("Object at location a/b not found"),
         "object store error: Object at location a/b not found"},
        {PathError{"bad"}, "invalid object store path: bad"},
        {JsonError{"expected value", 1, 2}, "json error: expected value at line 1 column 2"},
        {ManifestCommitCas{3, 5}, "manifest commit lost CAS race; expected version 3, found 5"},
        {PointerResolveStale{}, "manifest pointer resolution is temporarily stale; retry"},
        {StorageError::precondition("x"), "precondition failed: x"},
        {Timeout{}, "read query exceeded its deadline"},
        {CacheCapacity{"vector", "p/q", 10, 5},
         "vector index at p/q requires an estimated 10 decoded bytes, but the shared search-index "
         "cache pool has 5 bytes; raise KORVEL_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, "
         "KORVEL_CACHE_MAX_BYTES"},
        {QueryWorkspaceExceeded{"bm25 scan", 9, 8},
         "bm25 scan requires 9 bytes of query workspace, but KORVEL_SEARCH_WORKSPACE_MAX_BYTES "
         "provides 8 bytes"},
        {SearchResultLimitExceeded{"text", 7, 6},
         "text search without a finite k requires an estimated 7 result bytes, exceeding "
         "KORVEL_SEARCH_MAX_RESULT_BYTES=6; provide k, raise the limit, or use a streaming result "
         "API"},
        {SearchDocumentLimitExceeded{"bm25", 4, 3},
         "bm25 document contains 4 UTF-8 bytes across its configured string fields, exceeding "
         "KORVEL_BM25_MAX_DOCUMENT_BYTES=3; raise both this limit and "
         "KORVEL_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom"},
        {ManifestNotFound{7}, "manifest version 7 not found"},
        {Fenced{1, 2}, "writer fenced: local epoch 1, current epoch 2"},
        {OrphanManifestBody{4},
         "orphan manifest body blocks claim: a body exists at version 4 but the pointer never "
         "advanced to it"},
        {StorageError::corrupted("wal#3", "bad crc"), "corrupted artefact at wal#3: bad crc"},
        {StorageError::invariant(""), "invariant violation: "},
        {CoreError::type("expected int"), "core error: type error: expected int"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(ExecErrorText, WrapsAndFixedTexts) {
    // Two wraps around one core error: the text gains "core error: " from the storage layer and
    // "storage: " from the exec layer, in front of the core error's own "type error: ".
    ExecError wrapped = StorageError(CoreError::type("t"));
    EXPECT_EQ(wrapped.message(), "storage: core error: type error: t");
    // This Timeout is a different type from the storage one in the table above and has its own
    // wording.
    EXPECT_EQ(ExecError(exec_error::Timeout{}).message(), "query exceeded the configured timeout");
    EXPECT_EQ(ExecError(exec_error::RowCapExceeded{10}).message(),
              "query exceeded the configured row cap of 10");
    EXPECT_EQ(ExecError(exec_error::Runtime{"x"}).message(), "runtime: x");
    EXPECT_EQ(ExecError(exec_error::ConstraintViolation{"y"}).message(), "constraint violation: y");
    // An evaluation error passes through without a prefix from the exec layer. A span of zeros is
    // still printed, as [0..0), so having no span is a state of its own and not a pair of zeros.
    EXPECT_EQ(ExecError(EvalError::without_span("bad arg")).message(), "bad arg");
    EXPECT_EQ(ExecError(EvalError{"bad arg", 0, 0, 0}).message(), "EvalError: bad arg at [0..0)");
    // The text starts with the name of the kind, and the span is printed half-open.
    LowerError le{"no union", 3, 9, LowerError::Kind::InvalidUnion};
    EXPECT_EQ(le.message_text(), "InvalidUnion: no union at [3..9)");
}

// Taken alone, a CoreError has no "core error: " in front; that part appears only once a
// StorageError wraps it.
TEST(CoreErrorText, Prefixes) {
    EXPECT_EQ(CoreError::schema("a").message(), "schema error: a");
    EXPECT_EQ(CoreError::invalid_id("b").message(), "invalid identifier: b");
    EXPECT_EQ(CoreError::invariant("c").message(), "invariant violation: c");
}

TEST(ErrorDebug, StructuralForms) {
    // The form follows the shape of the variant: a bare name without fields, braces around named
    // fields, parentheses around unnamed ones.
    EXPECT_EQ(StorageError(Timeout{}).debug(), "Timeout");
    EXPECT_EQ(StorageError(Fenced{1, 2}).debug(), "Fenced { mine: 1, current: 2 }");
    EXPECT_EQ(StorageError(ManifestNotFound{7}).debug(), "ManifestNotFound(7)");
    // Strings are quoted and escaped, so the quote inside a"b is printed with a backslash before
    // it.
    EXPECT_EQ(StorageError::corrupted("a\"b", "d").debug(),
              "Corrupted { path: \"a\\\"b\", detail: \"d\" }");
    EXPECT_EQ(StorageError(CoreError::type("t")).debug(), "Core(Type(\"t\"))");
    // Passing true asks for the multi-line form: one field per line, four more spaces for each
    // nesting level, and a comma after the last field too.
    EXPECT_EQ(StorageError(Fenced{1, 2}).debug(true), "Fenced {\n    mine: 1,\n    current: 2,\n}");
    EXPECT_EQ(StorageError(CoreError::type("t")).debug(true),
              "Core(\n    Type(\n        \"t\",\n    ),\n)");
}

TEST(ResultTry, PropagatesAndConvertsErrors) {
    auto inner = [](bool fail) -> StorageResult<int> {
        if (fail) return err(StorageError::invariant("x"));
        return 4;
    };
    // The inner call fails with a StorageError but this lambda returns an ExecResult, so
    // KORVEL_TRY has to convert the error as well as return early. On success it yields the plain
    // value, and 4 becomes 5.
    auto outer = [&](bool fail) -> ExecResult<int> {
        int v = KORVEL_TRY(inner(fail));
        return v + 1;
    };
    EXPECT_EQ(*outer(false), 5);
    auto r = outer(true);
    ASSERT_FALSE(r.ok());
    // The "storage: " prefix proves that the error was wrapped on its way out.
    EXPECT_EQ(r.error().message(), "storage: invariant violation: x");
}

}  // namespace
}  // namespace korvel
