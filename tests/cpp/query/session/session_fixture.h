// Requests run through the driver on a writer session over a memory:// namespace, with their
// outcome as compact text: "ValueError: ..." / "RuntimeError: ..." or the columns and rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/exec/walker/frame.h"
#include "query/session/request.h"
#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::session::testing {

inline std::string failure_text(const RequestFailure& f) {
    return std::string(f.type == FailureClass::ValueError ? "ValueError: " : "RuntimeError: ") + f.message;
}

// "[a, b] {a: Integer(1), b: String("x")}; {...}" or the failure.
inline std::string outcome_text(const QueryOutcome& r) {
    if (!r.ok()) return failure_text(r.error());
    std::string out = "[";
    for (size_t i = 0; i < r->columns.size(); ++i) out += (i ? ", " : "") + r->columns[i];
    out += "]";
    for (size_t i = 0; i < r->rows.size(); ++i) {
        out += i ? "; {" : " {";
        bool first = true;
        for (const auto& [name, value] : r->rows[i]) {
            out += (first ? "" : ", ") + name + ": " + value.debug();
            first = false;
        }
        out += "}";
    }
    return out;
}

class DriverTest : public korvel::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        session = open_session();
        ASSERT_NE(session, nullptr);
    }
    QueryOutcome run(const std::string& query, const Params& params = {}) {
        return run_query(query, setting, *session, params);
    }
    std::string text(const std::string& query, const Params& params = {}) { return outcome_text(run(query, params)); }
    uint64_t manifest_version() const { return session->manifest_state().manifest.version; }

    std::unique_ptr<WriterSession> session;
    RequestSetting setting;
};

using korvel::testing::CountedChecksOnly;

}  // namespace korvel::session::testing
