// The strict JSON reader: whatever it reads, written out (compact and pretty) reads back to the same
// value; a typed read of the same text never fails in any other way than with an error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace json = palvenor::json;

namespace {

void check_reads_back(json::Value const& value, std::string const& written, char const* form) {
    auto again = json::read_strict(written);
    if (!again) {
        std::fprintf(stderr, "%s form %s does not read: %s\n", form, written.c_str(), again.error().text.c_str());
        std::abort();
    }
    if (*again != value) {
        std::fprintf(stderr, "%s form %s reads as %s\n", form, written.c_str(), json::write_compact(*again).c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (auto value = json::read_strict(text)) {
        check_reads_back(*value, json::write_compact(*value), "compact");
        check_reads_back(*value, json::write_pretty(*value), "pretty");
    }
    (void)json::parse_or_discarded(text);
    static json::ShapePtr const shape = json::record(
        "Probe", {json::required("name", json::string()), json::with_default("count", json::u32(), 0),
                  json::with_default("items", json::sequence(json::nullable(json::u64())), json::Value::array()),
                  json::with_default("flags", json::map(json::optional_boolean()), json::Value::object())});
    (void)json::read_shaped(text, *shape);
    return 0;
}
