#include "py/merge_rows.h"

#include <algorithm>
#include <unordered_map>

#include "core/value_literal.h"
#include "py/convert.h"
#include "py/frame.h"
#include "py/pyref.h"
#include "query/write/direct_unique.h"

namespace korvel::py {
namespace {

// ValueError "row #{} ..." for a malformed row; returns false.
bool bad_row(size_t i, const char* what) {
    fail(PyExc_ValueError, "row #" + std::to_string(i) + " " + what);
    return false;
}

// The value under `key` of a row (borrowed), or null; false with the exception set when the
// lookup itself failed (a key whose hash raises).
bool row_item(PyObject* row, const Ref& key, PyObject*& out) {
    out = PyDict_GetItemWithError(row, key.get());
    return out != nullptr || !PyErr_Occurred();
}

// An end node of an edge row: it must be a str holding an identifier; a refusal names the row
// and the key.
bool end_text(size_t at, const char* key, PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        fail(PyExc_TypeError, "row #" + std::to_string(at) + " '" + key + "': '" + type_name(o) +
                                  "' object cannot be converted to 'str' (a UUID string)");
        return false;
    }
    return utf8(o, out);
}

// Converts each element of the list `rows` with convert(index, row dict) into `out`; elements
// that are not dicts are refused first.
template <class Row, class Convert>
bool convert_rows(PyObject* rows, std::vector<Row>& out, Convert&& convert) {
    const Py_ssize_t n = PyList_Size(rows);
    if (n < 0) return false;
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (signal_raised()) return false;
        // Held: a value hook of an earlier row may have shortened the list.
        Ref row = Ref::borrow(PyList_GetItem(rows, i));
        if (!row) return false;
        const size_t at = static_cast<size_t>(i);
        if (!PyDict_Check(row.get())) return bad_row(at, "is not a dict");
        Row r;
        if (!convert(at, row.get(), r)) return false;
        out.push_back(std::move(r));
    }
    return true;
}

// Whether a constraint over several properties names `label`: the unique checks of its rows
// then read the pending state.
bool in_composite_constraint(const Schema& schema, const std::string& label) {
    return std::any_of(schema.constraints.begin(), schema.constraints.end(), [&](const auto& c) {
        return c.properties.size() >= 2 && c.label == label;
    });
}

}  // namespace

bool node_rows_from_list(PyObject* rows, std::vector<NodeRow>& out) {
    const Ref id_key = str("id");  // made once, not once per row
    if (!id_key) return false;
    return convert_rows(rows, out, [&](size_t at, PyObject* row, NodeRow& r) {
        PyObject* id = nullptr;
        if (!row_item(row, id_key, id)) return false;
        if (id == nullptr) return bad_row(at, "is missing the required 'id' key (UUID string)");
        if (!PyUnicode_Check(id)) return bad_row(at, "'id' is not a string");
        Ref keep_id = Ref::borrow(id);  // the dict may drop it while its values are converted
        std::string text;
        return utf8(id, text) && parse_uuid_arg(text, r.id) && row_dict_to_map(row, {"id"}, r.properties);
    });
}

bool edge_rows_from_list(PyObject* rows, std::vector<EdgeRow>& out) {
    const Ref src_key = str("src"), dst_key = str("dst");
    if (!src_key || !dst_key) return false;
    return convert_rows(rows, out, [&](size_t at, PyObject* row, EdgeRow& r) {
        PyObject* src = nullptr;
        PyObject* dst = nullptr;
        if (!row_item(row, src_key, src)) return false;
        if (src == nullptr) return bad_row(at, "is missing 'src'");
        if (!row_item(row, dst_key, dst)) return false;
        if (dst == nullptr) return bad_row(at, "is missing 'dst'");
        Ref keep_src = Ref::borrow(src), keep_dst = Ref::borrow(dst);
        std::string src_text, dst_text;
        return end_text(at, "src", src, src_text) && end_text(at, "dst", dst, dst_text) && parse_uuid_arg(src_text, r.src) &&
               parse_uuid_arg(dst_text, r.dst) && row_dict_to_map(row, {"src", "dst"}, r.properties);
    });
}

StorageResult<std::optional<std::string>> stage_node_rows(WriterSession& session,
                                                          const std::string& label,
                                                          std::vector<NodeRow> rows) {
    using Verdict = std::optional<std::string>;
    std::vector<std::string> unique;
    const Schema& schema = session.manifest_state().manifest.schema;
    if (auto def = schema.labels.find(label); def != schema.labels.end()) {
        for (const auto& p : def->second.properties) {
            if (p.unique) unique.push_back(p.name);
        }
    }
    // (property, debug text of the value) -> the first id that used it in these rows. The debug
    // text makes equal-looking values collide even where value equality does not (NaN), which
    // the checks against stored nodes let through.
    std::unordered_map<std::string, NodeId> seen;
    const std::vector<std::string> labels{label};
    if (unique.empty() && !in_composite_constraint(schema, label)) {
        // No check reads the pending state between the rows: they are staged together.
        KORVEL_TRY(session.upsert_nodes(labels, std::move(rows), 0));
        return Verdict();
    }
    for (auto& row : rows) {
        auto refused = KORVEL_TRY(writer::enforce_unique_constraints(session, labels, row.id, row.properties));
        if (refused) return Verdict(std::move(refused->message));
        for (const auto& name : unique) {
            auto v = row.properties.find(name);
            // A null holds no value, as in the checks against stored nodes.
            if (v == row.properties.end() || v->second.is_null()) continue;
            std::string shown = v->second.debug();
            auto [at, fresh] = seen.try_emplace(name + '\0' + shown, row.id);
            if (!fresh && at->second != row.id) {
                return Verdict(label + "." + name + " = " + value_literal(v->second) +
                               " appears on two ids in the same merge_nodes batch (unique constraint)");
            }
        }
        KORVEL_TRY(session.upsert_node(row.id, labels, std::move(row.properties), 0));
    }
    return Verdict();
}

StorageResult<void> stage_edge_rows(WriterSession& session, const std::string& edge_type,
                                    std::vector<EdgeRow> rows) {
    return session.upsert_edges(edge_type, std::move(rows), 0);
}

}  // namespace korvel::py
