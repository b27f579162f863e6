// The message formatter behind every log and console line: a printf-style
// format text filled with arguments of mixed types.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaport {

// One argument of a message. "%v" prints each kind in its natural form.
class Arg {
public:
    enum class Kind { nil, text, integer, floating, boolean, list };

    Arg() = default;
    Arg(std::nullptr_t) {}
    Arg(const char* s) : kind_(s ? Kind::text : Kind::nil), text_(s ? s : "") {}
    Arg(std::string s) : kind_(Kind::text), text_(std::move(s)) {}
    Arg(std::string_view s) : kind_(Kind::text), text_(s) {}
    Arg(bool b) : kind_(Kind::boolean), integer_(b ? 1 : 0) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) Arg(I i) : kind_(Kind::integer), integer_(static_cast<std::int64_t>(i)) {}
    Arg(double d) : kind_(Kind::floating), floating_(d) {}
    Arg(float d) : kind_(Kind::floating), floating_(d) {}
    Arg(const Error& e) : kind_(Kind::text), text_(e.text) {}
    // An absent error prints as "<nil>".
    Arg(const Status& s) : kind_(s ? Kind::text : Kind::nil), text_(s ? s->text : "") {}
    Arg(const std::vector<std::string>& items);
    Arg(const std::vector<double>& items);

    Kind kind() const { return kind_; }
    // The "%v" form.
    std::string natural() const;
    std::int64_t integer() const { return integer_; }
    double floating() const { return floating_; }
    const std::string& text() const { return text_; }

private:
    Kind kind_ = Kind::nil;
    std::string text_;
    std::int64_t integer_ = 0;
    double floating_ = 0;
};

using Args = std::vector<Arg>;

// Fills `format` with `args` like printf ("%s", "%v", "%d", "%02d", "%c", "%%"
// and the usual flags and widths). Without arguments the text is returned
// literally, so a "%" in it is not interpreted.
std::string formatMessage(std::string_view format, const Args& args);

// The shortest decimal form that reads back to the same value, with an
// exponent (1e+06) when the decimal exponent is below -4 or 6 or more.
std::string formatFloat(double value);

}  // namespace lumaport
