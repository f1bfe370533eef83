// SharedBytes: an immutable, reference-counted byte buffer. Slices share the storage of the
// buffer they come from, so handing a cached page or a range of it to a reader copies nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::string bytes)
        : SharedBytes(std::make_shared<const std::string>(std::move(bytes))) {}
    explicit SharedBytes(std::shared_ptr<const std::string> owner)
        : view_(owner ? std::string_view(*owner) : std::string_view()), owner_(std::move(owner)) {}
    // Bytes held by any other owner (a memory mapping, a library buffer) that keeps `view`
    // valid for as long as it lives.
    static SharedBytes adopt(std::shared_ptr<const void> owner, std::string_view view) {
        SharedBytes s;
        s.owner_ = std::move(owner);
        s.view_ = view;
        return s;
    }

    const char* data() const { return view_.data(); }
    size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }

    // Bytes [offset, offset + length) of this buffer; the caller keeps them in bounds.
    SharedBytes slice(size_t offset, size_t length) const {
        SharedBytes s;
        s.owner_ = owner_;
        s.view_ = view_.substr(offset, length);
        return s;
    }

private:
    std::string_view view_;
    std::shared_ptr<const void> owner_;
};

}  // namespace korvel
