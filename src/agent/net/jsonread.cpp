/*
 * Reads JSON in two passes over the same text. DepthProbe first checks syntax and nesting through
 * parser callbacks, and only if it accepts does read_json() build the value.
 */
#include "agent/net/jsonread.h"

namespace velanto {

namespace {

// Walks the text once without building anything and stops at the first level too deep.
class DepthProbe final : public nlohmann::json_sax<Json> {
public:
    explicit DepthProbe(int max_depth) : max_depth_(max_depth) {}

    // Scalars and keys leave the depth alone; returning true lets the parser go on.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    bool too_deep = false;
    const std::string& error() const { return error_; }

private:
    // Counts the new level before comparing: with a limit of 2, "[[1]]" passes and a third "["
    // stops the parse.
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        too_deep = true;
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }

    const int max_depth_;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

JsonRead read_json(std::string_view text, int max_depth) {
    JsonRead out;
    DepthProbe probe(max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &probe)) {
        // sax_parse() returns false for bad syntax and for a stop by enter() alike; the flag tells
        // them apart. For bad syntax, status keeps its default, Invalid.
        if (probe.too_deep) {
            out.status = JsonRead::Status::TooDeep;
            out.error = "JSON 嵌套超过 " + std::to_string(max_depth) + " 层";
        } else {
            out.error = probe.error();
        }
        return out;
    }
    // With exceptions off, a failure comes back as a discarded value.
    out.value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (out.value.is_discarded()) {
        out.error = "JSON 解析失败";  // not expected: the probe accepted the same text
        return out;
    }
    out.status = JsonRead::Status::Ok;
    return out;
}

}  // namespace velanto
