/*
 * Settles conditional writes whose answer may have been lost, by comparing the stored object with
 * the bytes being written. The helpers that classify an answer, or the lack of one, build a
 * PutAttempt, and resolve_conditional_put acts on its kind: a confirmed write or a definite
 * failure ends the loop, while a conflict or an ambiguous outcome leads to a read-back. What is
 * found there decides between success, a conflict error and another round. No state outlives a
 * call.
 */
#include "storage/store/cloud/conditional_put.h"

#include "storage/store/store_errors.h"

namespace korvel::cloud {

StoreResult<PutResult> resolve_conditional_put(
    const PutMode& mode, std::string_view payload, const std::function<PutAttempt()>& attempt,
    const std::function<StoreResult<std::optional<GetResult>>()>& read_back,
    const std::function<ObjectStoreError(const std::optional<ObjectMeta>&)>& conflict,
    int max_rounds) {
    ObjectStoreError last;
    for (int round = 0; round < max_rounds; ++round) {
        PutAttempt a = attempt();
        switch (a.kind) {
            case PutAttempt::Kind::Done:
                return a.result;
            case PutAttempt::Kind::Failed:
                return err(std::move(a.error));
            case PutAttempt::Kind::Conflict:
                // Even a conflict on what we counted as the first send is read back: the HTTP
                // client silently resends a request whose reused connection died, so our own
                // landed write can come back as the conflict.
                break;
            case PutAttempt::Kind::Ambiguous:
                break;
        }
        // Kept because this error is what the caller gets if the read-back fails or the rounds run
        // out.
        last = std::move(a.error);
        auto found = read_back();
        // A failed read-back leaves the outcome unknown, so the attempt's own error is reported
        // and the read's error is dropped.
        if (!found) return err(std::move(last));
        if (found->has_value()) {
            const GetResult& got = **found;
            // Equal bytes count as success whoever wrote them; the tags returned are those of the
            // object as read now.
            if (got.bytes == payload) return PutResult{got.meta.e_tag, got.meta.version};
            if (mode.kind == PutMode::Kind::Create) return err(conflict(got.meta));
            // A tag the caller did not name counts as matching, so an update naming neither is
            // always unchanged and goes round again.
            bool unchanged = (!mode.e_tag || got.meta.e_tag == mode.e_tag) &&
                             (!mode.version || got.meta.version == mode.version);
            if (!unchanged) return err(conflict(got.meta));
        } else if (mode.kind == PutMode::Kind::Update && (mode.e_tag || mode.version)) {
            // An update that names a tag cannot hold once the object is gone. A create that finds
            // nothing falls through and is sent again.
            return err(conflict(std::nullopt));
        }
        // The condition still holds and our bytes are not there: the write did not land.
    }
    return err(std::move(last));
}

StoreResult<PutResult> resolve_conditional_put(ObjectStore& store, const std::string& path,
                                               const PutMode& mode, std::string_view payload,
                                               const std::function<PutAttempt()>& attempt) {
    // The read-back goes through the store's ordinary get, so it fetches the whole object for the
    // byte comparison.
    return resolve_conditional_put(
        mode, payload, attempt, [&] { return read_back(store, path); },
        [&](const std::optional<ObjectMeta>& found) { return read_back_conflict(path, mode, found); });
}

PutAttempt refused_attempt(const std::string& path, const PutMode& mode, const std::string& text,
                           int sends) {
    auto e = mode.kind == PutMode::Kind::Create ? store_errors::already_exists(path, text)
                                                : store_errors::precondition(path, text);
    // Conflict rather than Failed, so that resolve_conditional_put reads back before it believes
    // the refusal.
    return {PutAttempt::Kind::Conflict, {}, std::move(e), sends};
}

PutAttempt answered_attempt(PutAnswer answer, const std::string& path, const PutMode& mode,
                            std::string_view store, const std::string& text,
                            ObjectStoreError failure, int sends) {
    switch (answer) {
        case PutAnswer::Refused: return refused_attempt(path, mode, text, sends);
        case PutAnswer::Ambiguous:
            // The caller's `failure` is left unused here; the generic error surfaces only if the
            // resolution cannot settle the write.
            return {PutAttempt::Kind::Ambiguous, {}, store_errors::generic(store, text), sends};
        case PutAnswer::Failed: break;
    }
    return {PutAttempt::Kind::Failed, {}, std::move(failure), sends};
}

void append_condition_headers(HeaderList& headers, const PutMode& mode) {
    // In HTTP, "*" matches any existing object, so the write goes ahead only where there is none.
    // An update naming just a version adds no header; version_mismatch covers that case.
    if (mode.kind == PutMode::Kind::Create) headers.emplace_back("if-none-match", "*");
    if (mode.kind == PutMode::Kind::Update && mode.e_tag) {
        headers.emplace_back("if-match", *mode.e_tag);
    }
}

StoreResult<std::optional<GetResult>> read_back(ObjectStore& store, const std::string& path) {
    auto got = store.get(path);
    if (got) return std::optional<GetResult>(std::move(*got));
    // A missing object is a successful read holding nothing, which keeps "gone" apart from "could
    // not read": the first may be retried, the second ends the resolution.
    if (got.error().kind == ObjectStoreError::Kind::NotFound) return std::optional<GetResult>();
    return err(got.error());
}

ObjectStoreError read_back_conflict(const std::string& path, const PutMode& mode,
                                    const std::optional<ObjectMeta>& found) {
    if (mode.kind == PutMode::Kind::Create) {
        return store_errors::already_exists(path, "another writer created it first");
    }
    return store_errors::cas_failed(path, mode.e_tag, mode.version,
                                    found ? found->e_tag : std::nullopt,
                                    found ? found->version : std::nullopt);
}

PutAttempt unanswered(ObjectStoreError error, const HttpError& transport) {
    // Failed ends the resolution without a read-back, which is right only when nothing can have
    // reached the service. An empty message marks a failure before the transport was used.
    bool unsent = transport.message.empty() || transport.unsent;
    return {unsent ? PutAttempt::Kind::Failed : PutAttempt::Kind::Ambiguous, {}, std::move(error),
            transport.attempts};
}

std::optional<ObjectStoreError> version_mismatch(ObjectStore& store, const std::string& path,
                                                 const PutMode& mode) {
    if (mode.kind != PutMode::Kind::Update || !mode.version) return std::nullopt;
    auto found = store.head(path);
    std::optional<std::string> fv, fe;
    if (found) {
        fv = found->version;
        fe = found->e_tag;
    }
    // Agreement returns nothing, meaning the write may proceed. A missing object leaves both found
    // tags empty and is reported as a mismatch.
    if (found && fv == mode.version) return std::nullopt;
    return store_errors::cas_failed(path, mode.e_tag, mode.version, fe, fv);
}

}  // namespace korvel::cloud
