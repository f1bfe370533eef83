// Writing compact JSON: no whitespace anywhere, texts escaped minimally, integers in plain decimal
// and floats in their shortest round-trip text. Everything appends to a caller-owned buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::json {

// Appends `s` as a JSON string: \" and \\, \b \t \n \f \r, other bytes below 0x20 as \u00xx
// (lower-case hex); every other byte (solidus, DEL, non-ASCII) unchanged.
void append_string(std::string& out, std::string_view s);

// Appends decimal digits, "-" first when negative; zero is "0".
void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

// Float text of a finite value: shortest digits that read back to the same value in its own
// precision; plain ("1.0", "0.00001") when the first digit's decimal exponent lies in -5..15
// (double) or -6..12 (single), otherwise scientific ("1e+16", "1.5e-7"). Zero is "0.0" or "-0.0".
// NaN and the infinities have no float text and give null.
std::string f64_text(double v);
std::string f32_text(float v);

// Appends the float text (null for NaN and the infinities).
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Writes one compact JSON document into a buffer, placing the commas itself. The caller keeps
// the structure balanced and writes exactly one value after each key.
class Writer {
public:
    // Appends to `out`, which must outlive the writer.
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Writes the member name and ":"; the next call writes its value.
    void key(std::string_view k);

    void null();
    void boolean(bool v);
    void u64(uint64_t v);
    void i64(int64_t v);
    void f64(double v);  // null when not finite
    void f32(float v);   // null when not finite
    void string(std::string_view v);
    // A value whose JSON text the caller has already produced.
    void raw(std::string_view json);

    std::string& buffer() { return out_; }

private:
    void before_value();

    std::string& out_;
    bool need_comma_ = false;
};

}  // namespace korvel::json
