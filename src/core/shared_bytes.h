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
        : owner_(std::make_shared<const std::string>(std::move(bytes))),
          view_(*owner_) {}
    explicit SharedBytes(std::shared_ptr<const std::string> owner)
        : owner_(std::move(owner)), view_(owner_ ? std::string_view(*owner_) : std::string_view()) {}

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
    std::shared_ptr<const std::string> owner_;
    std::string_view view_;
};

}  // namespace korvel
